#!/usr/bin/env python3
"""Checks a probe document against ffprobe's view of the same source.

usage: probe_compare.py SOURCE DOCUMENT
Prints one line per disagreement and exits 1 if there was any.
"""
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import strict_json  # noqa: E402

DISPOSITION_WORDS = [  # in bit order
    ("default", "default"), ("dub", "dub"), ("original", "original"), ("comment", "comment"),
    ("lyrics", "lyrics"), ("karaoke", "karaoke"), ("forced", "forced"),
    ("hearing_impaired", "hearing impaired"), ("visual_impaired", "visual impaired"),
    ("clean_effects", "clean effects"),
]
TOP_KEYS = ["type", "index", "format", "source", "metadata", "duration", "start", "bitrate",
            "chapters", "programs", "streams"]

problems = []


def check(what, ours, theirs):
    if ours != theirs:
        problems.append(f"{what}: document {ours!r}, ffprobe {theirs!r}")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def duration_ms(seconds_text):
    # The document takes its milliseconds through single precision.
    us = round(float(seconds_text) * 1e6)
    return f32(f32(float(us)) / f32(1e6)) * 1000.0


def rational(text):
    num, den = (int(x) for x in text.split("/"))
    return num, den


def cut_value(value):
    # At most 255 source bytes, never part of a character. ffprobe has written each byte
    # outside UTF-8 as U+FFFD already; for the text of these sources (Latin-1 bytes, cut-short
    # sequences) that is one source byte each.
    kept, size = [], 0
    for char in value:
        size += 1 if char == "\ufffd" else len(char.encode("utf-8"))
        if size > 255:
            break
        kept.append(char)
    return "".join(kept)


def expected_metadata(tags):
    # A lone language entry (any case) goes to "lang"; otherwise only the exact key is left out.
    if len(tags) == 1 and next(iter(tags)).lower() == "language":
        return {}
    return {k: cut_value(v) for k, v in tags.items() if k != "language"}


def lang_of(tags):
    return next((v for k, v in tags.items() if k.lower() == "language"), None)


def close(a, b, tolerance):
    return a is not None and b is not None and abs(a - b) <= tolerance


def check_rate(where, st, member, rate_text, reciprocal):
    num, den = rational(rate_text)
    if not (num and den):
        check(f"{where} {member} present", member in st, False)
        return
    want = den / num if reciprocal else num / den
    if not close(st.get(member), want, 0.005 + 1e-9 * abs(want)):
        problems.append(f"{where} {member}: document {st.get(member)!r}, ffprobe {want!r}")


def check_stream(where, st, fs):
    tags = fs.get("tags", {})
    check(f"{where} stream", st.get("stream"), fs["index"])
    check(f"{where} pid", st.get("pid"), int(fs["id"], 16) if "id" in fs else None)
    check(f"{where} lang", st.get("lang"), lang_of(tags))
    check(f"{where} codec_name", st.get("codec_name"), fs.get("codec_name", "none"))
    check(f"{where} codec_type", st.get("codec_type"), fs.get("codec_type", "unknown"))
    words = "".join(f" ({word})" for name, word in DISPOSITION_WORDS
                    if fs.get("disposition", {}).get(name))
    check(f"{where} disposition", st.get("disposition"), words)
    check(f"{where} metadata", st.get("metadata"), expected_metadata(tags))
    if fs.get("codec_type") == "video":
        check_rate(where, st, "fps", fs["avg_frame_rate"], False)
        check_rate(where, st, "guessed_time_base", fs["r_frame_rate"], False)
        check_rate(where, st, "container_time_base", fs["time_base"], True)
    else:
        for member in ("fps", "guessed_time_base", "container_time_base", "codec_time_base"):
            check(f"{where} {member} present", member in st, False)


def main():
    source, document = sys.argv[1], sys.argv[2]
    with open(document, "rb") as f:
        try:
            doc = strict_json.load(f.read())
        except ValueError as e:
            print(f"document: {e}")
            return 1
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams",
         "-show_chapters", "-show_programs", source],
        check=True, capture_output=True).stdout)
    fmt = probe["format"]

    check("members", list(doc), [k for k in TOP_KEYS if k != "start" or "start_time" in fmt])
    check("type", doc.get("type"), "Input")
    check("index", doc.get("index"), 0)
    check("format", doc.get("format"), fmt["format_name"])
    check("source", doc.get("source"), source)
    check("metadata", doc.get("metadata"), expected_metadata(fmt.get("tags", {})))
    if "duration" in fmt:
        want = duration_ms(fmt["duration"])
        if not close(doc.get("duration"), want, 1e-6):
            problems.append(f"duration: document {doc.get('duration')!r}, expected {want!r}")
    else:
        check("duration", doc.get("duration"), None)
    if "start_time" in fmt and not close(doc.get("start"), float(fmt["start_time"]), 1e-6):
        problems.append(f"start: document {doc.get('start')!r}, ffprobe {fmt['start_time']}")
    bit_rate = int(fmt.get("bit_rate", 0))
    check("bitrate", doc.get("bitrate"), f"{bit_rate // 1000} kb/s" if bit_rate else "N/A")

    chapters = [(float(c["start_time"]), float(c["end_time"])) for c in probe.get("chapters", [])]
    ours = [(c["start"], c["end"]) for c in doc.get("chapters", [])]
    if len(ours) != len(chapters) or any(
            not (close(a[0], b[0], 1e-6) and close(a[1], b[1], 1e-6))
            for a, b in zip(ours, chapters)):
        problems.append(f"chapters: document {ours!r}, ffprobe {chapters!r}")

    streams = {s["index"]: s for s in probe["streams"]}
    listed = set()
    programs = probe.get("programs", [])
    check("program count", len(doc.get("programs", [])), len(programs))
    for i, (prog, fprog) in enumerate(zip(doc.get("programs", []), programs)):
        where = f"program {i}"
        tags = fprog.get("tags", {})
        check(f"{where} pid", prog.get("pid"), fprog["program_id"])
        check(f"{where} name", prog.get("name"),
              next((v for k, v in tags.items() if k.lower() == "name"), ""))
        check(f"{where} metadata", prog.get("metadata"), expected_metadata(tags))
        indexes = [s["index"] for s in fprog.get("streams", [])]
        check(f"{where} streams", [s.get("stream") for s in prog.get("streams", [])], indexes)
        for st in prog.get("streams", []):
            if st.get("stream") in streams:
                check_stream(f"{where} stream {st['stream']}", st, streams[st["stream"]])
        listed.update(indexes)

    loose = [i for i in sorted(streams) if i not in listed]
    check("top-level streams", [s.get("stream") for s in doc.get("streams", [])], loose)
    for st in doc.get("streams", []):
        if st.get("stream") in streams:
            check_stream(f"stream {st['stream']}", st, streams[st["stream"]])

    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
