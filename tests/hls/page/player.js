'use strict';
// Plays ?src= with hls.js at ?rate=, muted, and leaves what it saw in window.report; the test reads
// it once window.report.done is set.
(function () {
  const params = new URLSearchParams(location.search);
  const video = document.getElementById('video');
  const report = { done: false, errors: [], warnings: [], fragments: [], ranges: [], currentTime: null,
    duration: null, frames: null, dropped: null, codecs: null, unsupported: null, seeks: [] };
  window.report = report;
  const ranges = () => Array.from({ length: video.buffered.length },
    (_, i) => [video.buffered.start(i), video.buffered.end(i)]);
  const finish = () => {
    if (report.done) return;
    const q = video.getVideoPlaybackQuality();
    Object.assign(report, { done: true, currentTime: video.currentTime, duration: video.duration,
      frames: q.totalVideoFrames, dropped: q.droppedVideoFrames, ranges: ranges() });
  };

  const codec = params.get('codec');
  if (codec && !MediaSource.isTypeSupported(`video/mp4; codecs="${codec}"`)) {
    report.unsupported = `MediaSource does not take video/mp4; codecs="${codec}" in this browser`;
    report.done = true;
    return;
  }
  if (!Hls.isSupported()) {
    report.unsupported = 'hls.js finds no MediaSource here';
    report.done = true;
    return;
  }

  // hls.js's own warnings and errors, kept as text; its other logging stays off.
  const keep = (level) => (...args) => report.warnings.push(`${level}: ${args.map(String).join(' ')}`);
  const noop = () => {};
  const debug = { trace: noop, debug: noop, log: noop, info: noop, warn: keep('warn'), error: keep('error') };
  const hls = new Hls({ maxBufferLength: 120, maxMaxBufferLength: 120, debug });
  hls.on(Hls.Events.ERROR, (_, data) => {
    report.errors.push({ type: data.type, details: data.details, fatal: data.fatal,
      frag: data.frag ? data.frag.relurl : null, reason: data.reason || (data.error && data.error.message) || null });
    if (data.fatal) finish();
  });
  hls.on(Hls.Events.BUFFER_CODECS, (_, data) => {
    report.codecs = Object.fromEntries(Object.entries(data).map(([k, t]) => [k, t.codec]));
  });
  hls.on(Hls.Events.FRAG_BUFFERED, (_, { frag }) => {
    report.fragments.push({ uri: frag.relurl, start: frag.start, duration: frag.duration });
  });
  hls.on(Hls.Events.MANIFEST_PARSED, () => {
    video.defaultPlaybackRate = video.playbackRate = Number(params.get('rate') || 4);
    video.play().catch((err) => report.errors.push({ type: 'play', details: String(err), fatal: true }));
  });
  // A seek makes the decoder start again at a keyframe: the frames it had decoded are counted again.
  video.addEventListener('seeking', () => {
    const q = video.getVideoPlaybackQuality();
    report.seeks.push({ to: video.currentTime, framesBefore: q.totalVideoFrames });
  });
  video.addEventListener('ended', finish);
  video.muted = true;
  hls.loadSource(params.get('src'));
  hls.attachMedia(video);
})();
