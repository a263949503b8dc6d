// The AAC output stream as the muxer sees it before the header, for every source codec, with and
// without video: what the TS itself cannot show (the nominal bit rate, audio-only sources).
#include "run.h"
#include "transcode_aac.h"

#include <gtest/gtest.h>

namespace {

// The number beside each file is the sample rate the AAC stream must carry. Seven of the twelve
// rows differ from 48000, so an encoder fixed at that rate would fail here.
TEST(TranscodeSetup, OutputStreamCarriesTheEncoderSettings) {
  const std::pair<const char *, int> sources[] = {
      {"tx_ac3.mkv", 48000},       {"tx_ac3_audio.ac3", 48000}, {"tx_mp2.ts", 44100},
      {"tx_mp2_audio.mp2", 44100}, {"tx_mp3.mp4", 22050},       {"tx_mp3_audio.mp3", 22050},
      {"tx_flac.mkv", 32000},      {"tx_flac_audio.mka", 32000}, {"tx_opus.mkv", 48000},
      {"tx_opus_audio.mka", 48000}, {"tx_pcm.mov", 16000},      {"tx_pcm_audio.wav", 48000}};
  av_log_set_level(AV_LOG_ERROR);
  for (const auto &[file, rate] : sources) {
    SCOPED_TRACE(file);
    AVFormatContext *in = nullptr;
    ASSERT_EQ(avformat_open_input(&in, media(file).c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
    const int audio = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A negative result means no audio stream, and it would then index in->streams out of bounds.
    ASSERT_GE(audio, 0);
    AVFormatContext *out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mpegts", nullptr), 0);

    // Declared inside the loop, so no decoder, encoder or queued samples pass from one source to
    // the next.
    AacTranscoder transcoder;
    const AVStream *aac = prep_outstream_audio_transcode(out, in->streams[audio], transcoder);
    ASSERT_NE(aac, nullptr);
    EXPECT_EQ(aac->codecpar->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(aac->codecpar->profile, FF_PROFILE_AAC_LOW);
    EXPECT_EQ(aac->codecpar->ch_layout.nb_channels, 2);
    EXPECT_EQ(aac->codecpar->sample_rate, rate);
    EXPECT_EQ(aac->codecpar->bit_rate, 96000);
    EXPECT_EQ(aac->codecpar->frame_size, 1024);
    // The mpegts muxer builds ADTS headers for raw AAC packets from the extradata, so it must be
    // filled before the header is written.
    EXPECT_GT(aac->codecpar->extradata_size, 0);
    ASSERT_NE(transcoder.encoder(), nullptr);
    // av_cmp_q compares values and returns 0 for equal ones, however the fraction is written.
    EXPECT_EQ(av_cmp_q(transcoder.encoder()->time_base, AVRational{1, 90000}), 0);
    EXPECT_TRUE(transcoder.active());

    avformat_free_context(out);
    avformat_close_input(&in);
  }
}

// An empty packet holds no samples; handed to the decoder it would end the stream there, and
// every later packet would be refused.
TEST(TranscodeSetup, EmptyPacketLeavesTheDecoderOpen) {
  AVFormatContext *in = nullptr;
  ASSERT_EQ(avformat_open_input(&in, media("tx_ac3.mkv").c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  const int audio = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVFormatContext *out = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mpegts", nullptr), 0);
  AacTranscoder transcoder;
  ASSERT_NE(prep_outstream_audio_transcode(out, in->streams[audio], transcoder), nullptr);

  AVPacket *packet = av_packet_alloc();
  while (av_read_frame(in, packet) >= 0 && packet->stream_index != audio) av_packet_unref(packet);
  // The loop releases packets of other streams as it passes them and stops with the first audio
  // packet still held.
  ASSERT_EQ(packet->stream_index, audio);
  // A newly allocated packet has null data and size 0, the form libavcodec takes as a request to
  // drain.
  AVPacket *empty = av_packet_alloc();
  transcoder.start_at(packet->pts);
  EXPECT_EQ(transcoder.read_decode_convert_and_store(empty), 0);
  EXPECT_EQ(transcoder.queued_samples(), 0);
  EXPECT_EQ(transcoder.read_decode_convert_and_store(packet), 0);
  // An AC-3 frame holds 6 blocks of 256 samples, so 1536 per channel, and the count stays so only
  // if the rate is unchanged. It exceeds one AAC frame of 1024, so the call must store samples
  // without encoding any.
  EXPECT_EQ(transcoder.queued_samples(), 1536);

  av_packet_free(&empty);
  av_packet_free(&packet);
  avformat_free_context(out);
  avformat_close_input(&in);
}

}  // namespace
