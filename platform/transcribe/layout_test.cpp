// The engine's records are shared with callers by byte layout: these sizes
// and offsets are the contract, whatever the member names.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/transcribe/transcribe.h"

// Pins the byte size of each record tested here and the offsets of its named members, so that a
// change that moves them fails a test before it reaches a caller built against the old layout.
// Sizes and offsets are both needed: swapping two members of equal width keeps the size, and a
// change after the last checked member keeps the offsets. The macro takes a literal offset and
// prints record and member on a mismatch; since these are EXPECT checks, one run lists every
// member that moved.
#define AT(record, member, offset) EXPECT_EQ(offsetof(record, member), std::size_t{offset}) << #record "." #member

TEST(RecordLayout, RunParameters) {
  EXPECT_EQ(sizeof(transcribe_run_params), 104u);
  AT(transcribe_run_params, task, 8);
  AT(transcribe_run_params, timestamps, 12);
  AT(transcribe_run_params, pnc, 16);
  AT(transcribe_run_params, itn, 20);
  AT(transcribe_run_params, diarize, 24);
  // Members up to here start four bytes apart; from 32 on they start eight apart, and the last, at
  // 96, ends the record at 104.
  AT(transcribe_run_params, language, 32);
  AT(transcribe_run_params, target_language, 40);
  AT(transcribe_run_params, keep_special_tags, 48);
  AT(transcribe_run_params, whisper, 56);
  AT(transcribe_run_params, spec_k_drafts, 64);
  AT(transcribe_run_params, vocabulary, 72);
  AT(transcribe_run_params, n_vocabulary, 80);
  AT(transcribe_run_params, prompt, 88);
  AT(transcribe_run_params, prefix, 96);

  EXPECT_EQ(sizeof(transcribe_whisper_run_ext), 80u);
  AT(transcribe_whisper_run_ext, initial_prompt, 16);
  // The bytes between initial_prompt and this member are pinned only as a total: growth there
  // shifts 44 and all that follows. From here members sit four bytes apart, up to 76 + 4 = 80.
  AT(transcribe_whisper_run_ext, condition_on_prev_tokens, 44);
  AT(transcribe_whisper_run_ext, max_prev_context_tokens, 48);
  AT(transcribe_whisper_run_ext, temperature, 52);
  AT(transcribe_whisper_run_ext, temperature_inc, 56);
  AT(transcribe_whisper_run_ext, compression_ratio_thold, 60);
  AT(transcribe_whisper_run_ext, logprob_thold, 64);
  AT(transcribe_whisper_run_ext, no_speech_thold, 68);
  AT(transcribe_whisper_run_ext, seed, 72);
  AT(transcribe_whisper_run_ext, max_initial_timestamp, 76);
}

TEST(RecordLayout, Results) {
  EXPECT_EQ(sizeof(transcribe_segment), 56u);
  // Segments, speaker segments, words and voice segments all keep their times at 8 and 16; a token
  // has id and p first, so its times move to 16 and 24.
  AT(transcribe_segment, t0_ms, 8);
  AT(transcribe_segment, t1_ms, 16);
  AT(transcribe_segment, first_word, 24);
  AT(transcribe_segment, n_words, 28);
  AT(transcribe_segment, first_token, 32);
  AT(transcribe_segment, n_tokens, 36);
  AT(transcribe_segment, text, 40);
  AT(transcribe_segment, speaker_id, 48);

  EXPECT_EQ(sizeof(transcribe_speaker_segment), 32u);
  AT(transcribe_speaker_segment, t0_ms, 8);
  AT(transcribe_speaker_segment, t1_ms, 16);
  AT(transcribe_speaker_segment, speaker_id, 24);
  AT(transcribe_speaker_segment, p, 28);

  EXPECT_EQ(sizeof(transcribe_word), 48u);
  AT(transcribe_word, t0_ms, 8);
  AT(transcribe_word, t1_ms, 16);
  AT(transcribe_word, seg_index, 24);
  AT(transcribe_word, first_token, 28);
  AT(transcribe_word, n_tokens, 32);
  // n_tokens starts at 32, so four bytes more than a 32-bit count needs lie before the text. In a
  // token, word_index starts at 36 and text is at 40 as well.
  AT(transcribe_word, text, 40);

  // The size is also the stride of an array: token 3 starts at 3 * 48 = 144, so growth at the tail
  // moves every element but the first.
  EXPECT_EQ(sizeof(transcribe_token), 48u);
  AT(transcribe_token, id, 8);
  AT(transcribe_token, p, 12);
  AT(transcribe_token, t0_ms, 16);
  AT(transcribe_token, t1_ms, 24);
  AT(transcribe_token, seg_index, 32);
  AT(transcribe_token, word_index, 36);
  AT(transcribe_token, text, 40);

  EXPECT_EQ(sizeof(transcribe_timings), 24u);
  AT(transcribe_timings, load_ms, 8);
  AT(transcribe_timings, mel_ms, 12);
  AT(transcribe_timings, encode_ms, 16);
  AT(transcribe_timings, decode_ms, 20);
}

TEST(RecordLayout, ModelStreamAndDevice) {
  EXPECT_EQ(sizeof(transcribe_capabilities), 56u);
  AT(transcribe_capabilities, native_sample_rate, 8);
  AT(transcribe_capabilities, n_languages, 12);
  AT(transcribe_capabilities, languages, 16);
  AT(transcribe_capabilities, max_timestamps, 24);
  // The four flags take one byte each and fill 28 to 31. Widening one to an int would move its
  // neighbours.
  AT(transcribe_capabilities, supports_language_detect, 28);
  AT(transcribe_capabilities, supports_translate, 29);
  AT(transcribe_capabilities, supports_streaming, 30);
  AT(transcribe_capabilities, supports_spec_decode, 31);
  AT(transcribe_capabilities, max_audio_ms, 32);
  AT(transcribe_capabilities, n_translate_targets, 40);
  AT(transcribe_capabilities, translate_targets, 48);

  EXPECT_EQ(sizeof(transcribe_stream_update), 48u);
  AT(transcribe_stream_update, result_changed, 8);
  AT(transcribe_stream_update, is_final, 9);
  // The flags at 8 and 9 leave bytes 10 and 11 before this member; a one-byte flag added there
  // would change no offset or size checked here.
  AT(transcribe_stream_update, revision, 12);
  AT(transcribe_stream_update, input_received_ms, 16);
  AT(transcribe_stream_update, audio_committed_ms, 24);
  AT(transcribe_stream_update, buffered_ms, 32);
  AT(transcribe_stream_update, committed_changed, 40);
  AT(transcribe_stream_update, tentative_changed, 41);

  EXPECT_EQ(sizeof(transcribe_stream_text), 64u);
  // The three texts start 16 bytes apart, so each has room for more than a single 64-bit pointer.
  AT(transcribe_stream_text, full, 8);
  AT(transcribe_stream_text, committed, 24);
  AT(transcribe_stream_text, tentative, 40);

  EXPECT_EQ(sizeof(transcribe_device_info), 64u);
  AT(transcribe_device_info, name, 8);
  AT(transcribe_device_info, description, 16);
  AT(transcribe_device_info, kind, 24);
  AT(transcribe_device_info, device_id, 32);
  AT(transcribe_device_info, memory_total, 40);
  AT(transcribe_device_info, memory_free, 48);
  AT(transcribe_device_info, type, 56);
}

TEST(RecordLayout, LanguageIdentification) {
  // A size of 12 is no multiple of 8, so the record holds no member that needs eight-byte
  // alignment; adding one would round the size up to at least 16.
  EXPECT_EQ(sizeof(transcribe_langid_session_params), 12u);
  AT(transcribe_langid_session_params, n_threads, 8);
  EXPECT_EQ(sizeof(transcribe_langid_params), 24u);
  AT(transcribe_langid_params, allowed, 8);
  AT(transcribe_langid_params, n_allowed, 16);
  EXPECT_EQ(sizeof(transcribe_langid_result), 16u);
  AT(transcribe_langid_result, n_candidates, 8);
  AT(transcribe_langid_result, speech_ratio, 12);
  EXPECT_EQ(sizeof(transcribe_langid_candidate), 40u);
  AT(transcribe_langid_candidate, code, 8);
  AT(transcribe_langid_candidate, label, 16);
  AT(transcribe_langid_candidate, name, 24);
  AT(transcribe_langid_candidate, p, 32);
  AT(transcribe_langid_candidate, rank, 36);
}

TEST(RecordLayout, VoiceActivity) {
  EXPECT_EQ(sizeof(transcribe_vad_info), 16u);
  AT(transcribe_vad_info, sample_rate, 8);
  AT(transcribe_vad_info, frame_size, 12);
  EXPECT_EQ(sizeof(transcribe_vad_session_params), 12u);
  AT(transcribe_vad_session_params, streaming, 8);
  EXPECT_EQ(sizeof(transcribe_vad_result), 32u);
  AT(transcribe_vad_result, n_probs, 8);
  // Bytes 12 to 23, between the two counts, are held in place by this offset alone.
  AT(transcribe_vad_result, n_segments, 24);
  EXPECT_EQ(sizeof(transcribe_vad_segment), 24u);
  AT(transcribe_vad_segment, t0_ms, 8);
  AT(transcribe_vad_segment, t1_ms, 16);
}
