'use strict';
// Plays the master playlist ?src= with hls.js, switches to each audio track in turn while it plays
// (?switchEvery= seconds of media apart), turns on the subtitle track ?subtitles= (a language) once
// playing, and leaves in window.report what it saw: the tracks, each switch, every buffered
// fragment and the cues that reached the page's text tracks.
(function () {
  const params = new URLSearchParams(location.search);
  const video = document.getElementById('video');
  const report = { done: false, errors: [], warnings: [], audioTracks: [], subtitleTracks: [], switches: [],
    fragments: [], cues: [], currentTime: null, ranges: [], unsupported: null };
  window.report = report;
  const ranges = () => Array.from({ length: video.buffered.length },
    (_, i) => [video.buffered.start(i), video.buffered.end(i)]);
  // Every cue object that reaches a text track, once each: hls.js removes those behind the
  // playhead when it flushes the back buffer (an audio switch does), so they are gathered as they come.
  const seen = new Set();
  const gather = () => {
    for (const track of Array.from(video.textTracks)) {
      for (const cue of Array.from(track.cues || [])) {
        if (seen.has(cue)) continue;
        seen.add(cue);
        report.cues.push({ track: track.label, language: track.language, start: cue.startTime, end: cue.endTime,
          text: cue.text });
      }
    }
  };
  const poll = setInterval(gather, 50);
  const finish = () => {
    if (report.done) return;
    gather();
    clearInterval(poll);
    Object.assign(report, { done: true, currentTime: video.currentTime, ranges: ranges() });
  };
  if (!Hls.isSupported()) {
    report.unsupported = 'hls.js finds no MediaSource here';
    report.done = true;
    return;
  }
  const keep = (level) => (...args) => report.warnings.push(`${level}: ${args.map(String).join(' ')}`);
  const noop = () => {};
  const debug = { trace: noop, debug: noop, log: noop, info: noop, warn: keep('warn'), error: keep('error') };
  const hls = new Hls({ debug, renderTextTracksNatively: true });
  hls.on(Hls.Events.ERROR, (_, data) => {
    report.errors.push({ type: data.type, details: data.details, fatal: data.fatal,
      frag: data.frag ? data.frag.relurl : null, reason: data.reason || (data.error && data.error.message) || null });
    if (data.fatal) finish();
  });
  hls.on(Hls.Events.AUDIO_TRACKS_UPDATED, (_, { audioTracks }) => {
    report.audioTracks = audioTracks.map((t) => ({ name: t.name, lang: t.lang, url: t.url, default: t.default }));
  });
  hls.on(Hls.Events.SUBTITLE_TRACKS_UPDATED, (_, { subtitleTracks }) => {
    report.subtitleTracks = subtitleTracks.map((t) => ({ name: t.name, lang: t.lang, url: t.url, forced: t.forced }));
  });
  hls.on(Hls.Events.AUDIO_TRACK_SWITCHED, (_, { id }) => {
    report.switches.push({ event: 'switched', id, at: video.currentTime });
  });
  hls.on(Hls.Events.FRAG_BUFFERED, (_, { frag }) => {
    report.fragments.push({ type: frag.type, url: frag.url, start: frag.start, duration: frag.duration,
      at: video.currentTime });
  });
  hls.on(Hls.Events.MANIFEST_PARSED, () => {
    video.play().catch((err) => report.errors.push({ type: 'play', details: String(err), fatal: true }));
  });
  const every = Number(params.get('switchEvery') || 2);
  let next = 1;
  let subtitlesOn = false;
  video.addEventListener('timeupdate', () => {
    if (!subtitlesOn && video.currentTime > 0) {
      subtitlesOn = true;
      const want = params.get('subtitles');
      const i = hls.subtitleTracks.findIndex((t) => t.lang === want && !t.forced);
      hls.subtitleDisplay = true;
      hls.subtitleTrack = i;
      report.subtitleChosen = i;
    }
    // Each audio track in turn, then back to the first.
    if (video.currentTime >= next * every && next <= hls.audioTracks.length) {
      const id = next % hls.audioTracks.length;
      report.switches.push({ event: 'asked', id, at: video.currentTime });
      hls.audioTrack = id;
      next++;
    }
  });
  video.addEventListener('ended', finish);
  video.muted = true;
  hls.loadSource(params.get('src'));
  hls.attachMedia(video);
})();
