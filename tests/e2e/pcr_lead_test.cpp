// The PCR leads every DTS: over the joined segments of a 2 s playlist, as a client reads them,
// `tsreport -b` finds each PES arriving half a second before its DTS and the PCR never falling.
#include "run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSharedMedia = TSCARVE_TEST_SOURCE_DIR "/../../shared/media";
const char *const kTsreport = "/usr/bin/tsreport";
constexpr int64_t kLead = 45000;  // 90 kHz
// A PES may trail the lead by a video frame (the interleaving puts audio before the first video
// frame after it; 24 fps is the slowest here) and a frame of its own stream (an audio frame
// under 171 bytes waits in the muxer for its next call).
constexpr int64_t kVideoFrame = 90000 / 24;
constexpr int64_t kWrap = int64_t{1} << 33;

int64_t signed_33(int64_t v) {
  v = ((v % kWrap) + kWrap) % kWrap;
  return v >= kWrap / 2 ? v - kWrap : v;
}

std::vector<std::string> csv_fields(const std::string &line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields;
}

struct Joined {
  std::string ts;
  std::vector<size_t> ends;  // byte offset where each segment ends
};

Joined cut_playlist(const std::string &path, const char *target) {
  Joined joined;
  const RunResult playlist = run_tscarve({"--playlist", path, target});
  EXPECT_EQ(playlist.status, 0) << playlist.err;
  for (const std::string &line : split_lines(playlist.out)) {
    if (line.size() < 4 || line.compare(line.size() - 3, 3, ".ts") != 0) continue;
    const size_t bar = line.find('_');
    const RunResult r = run_tscarve({path, line.substr(0, bar), line.substr(bar + 1, line.size() - 3 - bar - 1)});
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    joined.ts += r.out;
    joined.ends.push_back(joined.ts.size());
  }
  return joined;
}

struct Row {
  size_t at;
  bool pcrRead;  // a PCR read from the stream, else a PES start with the PCR tsreport works out
  int64_t pcr;
  std::string kind;
  int64_t dts;
};

// What tsreport's buffering report says against the lead; empty when all is well.
std::string check_lead(const Joined &joined, const std::string &name) {
  const std::string ts = scratch_path("pcr_lead.ts");
  const std::string csv = scratch_path("pcr_lead.csv");
  write_file(ts, joined.ts);
  const RunResult r = run_program({kTsreport, "-b", ts, "-o", csv});
  if (r.status != 0) return "tsreport failed: " + r.err;
  std::vector<Row> rows;
  for (const std::string &line : split_lines(read_file(csv))) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = csv_fields(line);
    if (f.size() >= 3 && (f.size() < 4 || f[3].empty()) && f[1] == "read") rows.push_back({std::stoull(f[0]), true, std::stoll(f[2]), "", 0});
    if (f.size() >= 7 && !f[3].empty())
      rows.push_back({std::stoull(f[0]), false, std::stoll(f[2]), f[4] + " " + f[3], std::stoll(f[6].empty() ? f[5] : f[6])});
  }
  // The last PCR of each segment: what comes after it is the packets that wait for the segment's
  // end, to bring each PID's counter to 15.
  std::vector<size_t> lastPcrAt(joined.ends.size(), 0);
  auto segment = [&](size_t at) { return std::upper_bound(joined.ends.begin(), joined.ends.end(), at) - joined.ends.begin(); };
  for (const Row &row : rows)
    if (row.pcrRead) lastPcrAt[segment(row.at)] = row.at;

  // A decoder's clock between two PCRs runs at the rate they imply (tsreport works a PES's PCR
  // out from the rate before it, which overshoots after a large picture).
  std::vector<const Row *> pcrs;
  for (const Row &row : rows)
    if (row.pcrRead) pcrs.push_back(&row);
  auto clock_at = [&](size_t at) {
    auto next = std::upper_bound(pcrs.begin(), pcrs.end(), at, [](size_t a, const Row *p) { return a < p->at; });
    if (next == pcrs.begin() || next == pcrs.end()) return int64_t{-1};
    const Row *before = *(next - 1);
    const Row *after = *next;
    const int64_t rise = signed_33(after->pcr - before->pcr);
    return before->pcr + rise * static_cast<int64_t>(at - before->at) / static_cast<int64_t>(after->at - before->at);
  };

  // A stream's frame: its least step from one DTS to the next.
  std::map<std::string, int64_t> frame, lastDts;
  for (const Row &row : rows) {
    if (row.pcrRead) continue;
    if (lastDts.count(row.kind)) {
      const int64_t step = signed_33(row.dts - lastDts[row.kind]);
      if (step > 0 && (!frame.count(row.kind) || step < frame[row.kind])) frame[row.kind] = step;
    }
    lastDts[row.kind] = row.dts;
  }

  std::ostringstream faults;
  const Row *lastPcr = nullptr;
  const Row *firstPes = nullptr;
  int checked = 0;
  for (const Row &row : rows) {
    if (row.pcrRead) {
      if (lastPcr && signed_33(row.pcr - lastPcr->pcr) < 0) faults << name << ": PCR falls at byte " << row.at << "\n";
      lastPcr = &row;
      continue;
    }
    if (!firstPes) firstPes = &row;
    const int64_t first = firstPes->pcr + signed_33(firstPes->dts - firstPes->pcr);  // unwrapped
    const int64_t time = first + signed_33(row.dts - firstPes->dts);
    // Below 8/7 of the lead the PCR is an eighth of the DTS: a shorter lead, by design.
    if (time < 8 * kLead / 7) continue;
    if (row.at > lastPcrAt[segment(row.at)]) continue;
    if (signed_33(row.dts - row.pcr) < 0)
      faults << name << ": " << row.kind << " PES at byte " << row.at << ", DTS " << row.dts << " < PCR " << row.pcr << "\n";
    const int64_t clock = clock_at(row.at);
    if (clock < 0) continue;
    checked++;
    const int64_t lead = signed_33(row.dts - clock);
    if (lead < kLead - kVideoFrame - frame[row.kind])
      faults << name << ": " << row.kind << " PES at byte " << row.at << ", DTS " << row.dts << ", leads by " << lead << "\n";
  }
  if (checked == 0) faults << name << ": no PES checked\n";
  return faults.str();
}

void expect_lead(const std::string &path, const char *target = "2000") {
  SCOPED_TRACE(path);
  const Joined joined = cut_playlist(path, target);
  ASSERT_FALSE(joined.ts.empty());
  EXPECT_EQ(check_lead(joined, std::filesystem::path(path).filename()), "");
}

TEST(PcrLead, EveryPesArrivesHalfASecondBeforeItsDts) {
  if (access(kTsreport, X_OK) != 0) GTEST_SKIP() << "no " << kTsreport << " (Debian's tstools)";
  // Copied AAC, AAC from AC-3, B-frames at a 10 s offset, timestamps across the 33-bit wrap.
  for (const char *name : {"h264_aac.ts", "h264_aac.mp4", "tx_ac3.mkv", "bframes.ts", "near_wrap.ts"})
    expect_lead(media(name));
  // Segments of 0.2 s, several of them below the lead: the PCR still never falls at a join.
  expect_lead(media("short_gop.mp4"), "200");
}

TEST(PcrLead, EverySharedFileWithVideo) {
  if (access(kTsreport, X_OK) != 0) GTEST_SKIP() << "no " << kTsreport << " (Debian's tstools)";
  if (!std::filesystem::is_directory(kSharedMedia)) GTEST_SKIP() << "no shared media folder at " << kSharedMedia;
  int withVideo = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kSharedMedia)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    const RunResult info = run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                        "stream_disposition=attached_pic", "-of", "csv=p=0", entry.path().string()});
    // Video that is more than a cover picture.
    if (info.out.find('0') == std::string::npos) continue;
    expect_lead(entry.path().string());
    withVideo++;
  }
  EXPECT_GT(withVideo, 0);
}

}  // namespace
