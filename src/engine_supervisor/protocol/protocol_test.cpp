// Requests, responses and frames: the writer and the readers agree on every
// message, and the readers refuse malformed input with their fixed texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "base/file/file.h"
#include "engine_supervisor/protocol/frames.h"
#include "tests/support/temp_dir.h"

using namespace vumo::engine;
using namespace vumo::engine_supervisor::protocol;

namespace {

// Gives "(ok)" for an accepted request, so a wrongly accepted case fails as a text mismatch.
std::string error_of(std::string_view text) {
  auto r = parse_request(text);
  return r ? "(ok)" : r.error();
}

std::string response_error(std::string_view text) {
  auto r = parse_response(text);
  return r ? "(ok)" : r.error();
}

// A descriptor that reads exactly `bytes` followed by end of input (an
// open file whose folder is already gone).
vumo::file::FileDescriptor input_with(const std::string& bytes) {
  // The folder is removed when dir goes out of scope, after the file has been opened. The open
  // descriptor keeps the contents readable, so the caller has nothing to clean up.
  vumo::testing::TempDir dir("vumo-frames");
  const auto path = dir.path() / "input";
  // The stream is a temporary that is destroyed at the end of this statement. That flushes and
  // closes the file before it is opened for reading on the next line.
  std::ofstream(path, std::ios::binary) << bytes;
  auto fd = vumo::file::open(path, vumo::file::OpenFor::Read);
  EXPECT_TRUE(fd) << fd.error().text();
  return fd ? std::move(*fd) : vumo::file::FileDescriptor();
}

// Copies the number in the machine's own byte order, so the expected bytes match the frames only
// where both use the same order.
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Builds a frame by hand: JSON length, JSON, PCM length, PCM, with each length in 4 bytes. It does
// not use the frame writer, so the tests can check the writer against it and can also build
// malformed frames.
std::string frame(std::string_view json, std::string_view pcm = "") {
  return u32(json.size()) + std::string(json) + u32(pcm.size()) + std::string(pcm);
}

// Reads frames until the reader fails or reports a clean end, and returns the failure text or
// "(end)". Good frames before the end are skipped, so "(end)" also means that each earlier frame
// was accepted.
std::string read_failure(const std::string& bytes) {
  auto fd = input_with(bytes);
  FrameReader reader(fd.get());
  std::string outcome;
  for (;;) {
    auto r = read_request_frame(reader);
    if (!r) {
      outcome = r.error();
      break;
    }
    // A result without an error but with an empty optional means the input ended between two
    // frames.
    if (!*r) {
      outcome = "(end)";
      break;
    }
  }
  return outcome;
}

// Fills the lists and the timings with distinct values, so that swapped or dropped members show up
// in a comparison. It holds no NaN, because a NaN would make the transcript unequal to itself.
Transcript sample_transcript() {
  Transcript t;
  t.text = "hello \"world\"";
  t.raw_text = "hello world";
  t.language = "en";
  t.timestamp_kind = TimestampKind::Word;
  t.segments = {{0, 900, 0, 2, -1, 0, "hello world", 3}};
  t.speaker_segments = {{0, 900, 1, 0.5f}};
  t.words = {{0, 400, 0, 0, 0, "hello"}, {400, 900, 0, 0, 0, "world"}};
  t.tokens = {{7, 0.25f, 0, 400, 0, 0, "hel"}};
  t.timings = {1.5f, 0.1f, 2.0f, 3.25f};
  return t;
}

}  // namespace

// Holds at least one request of each of the seven kinds, plus the three ways to select a device
// and a cepstral mean both absent and present.
TEST(Requests, RoundTrip) {
  RunOptions options;
  options.language = "en";
  options.vocabulary = {"Vumo"};
  const std::vector<Request> requests = {
      HelloRequest{true},
      LoadRequest{"/models/a b.gguf", Backend::Vulkan, DeviceSelection::by_key(R"(["Vulkan","id","x"])")},
      LoadRequest{"m.gguf", Backend::Cpu, DeviceSelection::by_index(3)},
      LoadRequest{"m.gguf", Backend::Auto, DeviceSelection::automatic()},
      RunRequest{options},
      StreamBeginRequest{options, StreamOptions{CommitPolicy::StablePrefix, 2, MoonshineStreamingOptions{50}}, std::nullopt},
      StreamBeginRequest{options, StreamOptions{}, std::vector<float>{81.25f, -1.5f, 0.0f, 3e-7f}},
      FeedRequest{},
      FinalizeRequest{true},
      StreamResetRequest{},
  };
  for (const auto& request : requests) {
    // The result can hold an error, because a path that is not valid UTF-8 cannot be written as
    // JSON.
    auto text = request_json(request);
    ASSERT_TRUE(text);
    auto back = parse_request(*text);
    ASSERT_TRUE(back) << *text << ": " << back.error();
    EXPECT_EQ(*back, request) << *text;
  }
  // A request without data is written as a bare string, the others as an object with the name as
  // its single key.
  EXPECT_EQ(*request_json(FeedRequest{}), R"("Feed")");
  EXPECT_EQ(*request_json(HelloRequest{false}), R"({"Hello":{"list_devices":false}})");
  EXPECT_EQ(*request_json(LoadRequest{"m", Backend::Cpu, DeviceSelection::by_index(2)}),
            R"({"Load":{"path":"m","backend":"Cpu","device":{"Index":2}}})");
  // The byte 0xff never occurs in valid UTF-8, so the writer refuses the path and does not send an
  // altered one.
  EXPECT_EQ(request_json(LoadRequest{"bad\xff", Backend::Auto, {}}).error(), "path contains invalid UTF-8 characters");
}

// The reader takes more forms than the writer produces: null as the payload of a request without
// data, unknown members, members in another order, a payload as an array, and white space around
// the text.
TEST(Requests, ReaderForms) {
  EXPECT_EQ(parse_request(R"({"Feed":null})"), Request(FeedRequest{}));
  EXPECT_EQ(parse_request(R"({"Hello":{"list_devices":true,"extra":[1,{"a":2}]}})"), Request(HelloRequest{true}));
  EXPECT_EQ(parse_request(R"({"Load":{"device":"Auto","backend":{"Cpu":null},"path":"p"}})"),
            Request(LoadRequest{"p", Backend::Cpu, {}}));
  // In the array form the position decides the member: path, then backend, then device.
  EXPECT_EQ(parse_request(R"({"Load":["p","Cpu",{"Index":0}]})"),
            Request(LoadRequest{"p", Backend::Cpu, DeviceSelection::by_index(0)}));
  EXPECT_EQ(parse_request(R"({"Run":{"options":{}}})"), Request(RunRequest{}));
  EXPECT_EQ(parse_request(" \"StreamReset\"\r\n"), Request(StreamResetRequest{}));
}

TEST(Requests, ReaderRefusals) {
  // The texts are listed without their position, which the loop below checks separately.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Feed":{}})", "invalid type: map, expected unit"},
      {R"("Hello")", "invalid type: unit variant, expected struct variant"},
      {R"("feed")",
       "unknown variant `feed`, expected one of `Hello`, `Load`, `Run`, `StreamBegin`, `Feed`, `Finalize`, `StreamReset`"},
      {R"({"Hello":{}})", "missing field `list_devices`"},
      {R"({"Load":{"path":"p","backend":"Cpu"}})", "missing field `device`"},
      {R"({"Load":{"path":"p","backend":"Cpu","device":"Index"}})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Load":{"path":"p","backend":"cpu","device":"Auto"}})",
       "unknown variant `cpu`, expected one of `Auto`, `Cpu`, `CpuAccel`, `Metal`, `Vulkan`, `Cuda`, `Rocm`"},
      {R"({"Load":{"path":"p","backend":"Cpu","device":{"Index":-1}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Load":{"path":"p","backend":"Cpu","device":{"Index":1.5}}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"Load":{"path":5,"backend":"Cpu","device":"Auto"}})", "invalid type: integer `5`, expected path string"},
      {R"({"Load":["p","Cpu"]})", "invalid length 2, expected struct variant Request::Load with 3 elements"},
      {R"({"Load":7})", "invalid type: integer `7`, expected struct variant Request::Load"},
      {R"({"Feed":null,"Hello":null})", "expected value"},
      {R"({})", "expected value"},
      {R"([])", "expected value"},
      {R"({"Run":{}})", "missing field `options`"},
      {R"({"StreamBegin":{"run":{}}})", "missing field `stream`"},
      {R"({"Hello":{"list_devices":true,"list_devices":true}})", "duplicate field `list_devices`"},
      {R"("Feed" "Feed")", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, expected] : cases) {
    std::string got = error_of(text);
    // Cuts off the position. When there is none, find returns npos and the whole text is kept, so
    // this comparison alone would also pass for an error without a position. The next check closes
    // that gap.
    EXPECT_EQ(got.substr(0, got.find(" at line")), expected) << text;
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
}

TEST(Responses, RoundTrip) {
  // The memory total is 2 to the power of 33, so it only survives the round trip if it is carried
  // in more than 32 bits.
  DeviceInfo gpu{"Vulkan0", "GPU", "Vulkan", DeviceType::Gpu, "id-1", 8589934592ull, 0, R"(["Vulkan","id","id-1"])"};
  DeviceInfo cpu{"CPU", "", "CPU", DeviceType::Cpu, std::nullopt, 1024, 1, R"(["CPU","name","CPU"])"};
  LoadedInfo loaded{"pocketsphinx", "en-us", "cpu", "CPU", false,
                    Capabilities{16000, {"en"}, {}, TimestampKind::Word, false, false, true, false, 0},
                    false, true, false};
  StreamUpdate update{true, false, 3, 1200, 700, 500, true, false};
  // An absent device list and an empty one are separate cases, since null and [] must not be
  // confused. The same holds for a text or a language that is absent.
  const std::vector<Response> responses = {
      HelloResponse{std::vector<DeviceInfo>{gpu, cpu}},
      HelloResponse{std::nullopt},
      HelloResponse{std::vector<DeviceInfo>{}},
      LoadedResponse{loaded},
      TranscriptResponse{sample_transcript()},
      FedResponse{update, StreamText{"a b", "a", "b"}},
      FedResponse{update, std::nullopt},
      FinalizedResponse{update, StreamText{"a b", "a b", ""}, "en", std::nullopt},
      FinalizedResponse{update, StreamText{"a", "a", ""}, std::nullopt, std::vector<float>{7.5f, -0.25f, 1e-6f}},
      OkResponse{},
      ErrorResponse{""},
      BackendErrorResponse{"backend error: run: compute backend failure (status 8)"},
  };
  for (const auto& response : responses) {
    std::string text = response_json(response);
    auto back = parse_response(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    // Transcripts are compared member by member. For the other kinds the test checks that the same
    // alternative came back and that writing it again gives the same text.
    if (auto* t = std::get_if<TranscriptResponse>(&response)) {
      EXPECT_EQ(std::get<TranscriptResponse>(*back).transcript, t->transcript);
    } else {
      EXPECT_EQ(back->index(), response.index());
      EXPECT_EQ(response_json(*back), text);
    }
  }
  EXPECT_EQ(response_json(OkResponse{}), R"("Ok")");
  EXPECT_EQ(response_json(HelloResponse{}), R"({"Hello":{"devices":null}})");
  Transcript nan;
  // A NaN probability is written as null and is read back as NaN. The check uses isnan because NaN
  // does not compare equal to itself.
  nan.tokens = {{1, std::nanf(""), 0, 0, 0, 0, ""}};
  std::string text = response_json(TranscriptResponse{nan});
  EXPECT_NE(text.find(R"("p":null)"), std::string::npos) << text;
  EXPECT_TRUE(std::isnan(std::get<TranscriptResponse>(*parse_response(text)).transcript.tokens[0].p));
}

// The kind of the engine error picks the response type: Backend becomes a BackendErrorResponse,
// while Aborted becomes an ordinary ErrorResponse. In both cases the message gains a prefix that
// names the class.
TEST(Responses, EngineErrorsKeepTheirClass) {
  auto backend = engine_error_response(EngineError(EngineError::Kind::Backend, "run: x (status 8)"));
  EXPECT_EQ(std::get<BackendErrorResponse>(backend).message, "backend error: run: x (status 8)");
  auto aborted = engine_error_response(EngineError(EngineError::Kind::Aborted, "run: y (status 13)"));
  EXPECT_EQ(std::get<ErrorResponse>(aborted).message, "operation aborted: run: y (status 13)");
}

TEST(Responses, DecoderLeniencyAndRefusals) {
  // Accepted.
  EXPECT_TRUE(std::holds_alternative<OkResponse>(*parse_response(R"({"Ok":null})")));
  // The device list may be missing altogether and then reads as absent, while an empty array reads
  // as a list with no entries.
  EXPECT_EQ(std::get<HelloResponse>(*parse_response(R"({"Hello":{}})")).devices, std::nullopt);
  EXPECT_EQ(std::get<HelloResponse>(*parse_response(R"({"Hello":{"devices":[]}})")).devices->size(), 0u);
  auto t = std::get<TranscriptResponse>(*parse_response(R"({"Transcript":{}})")).transcript;
  EXPECT_EQ(t.timestamp_kind, TimestampKind::Auto);
  EXPECT_EQ(t.language, std::nullopt);
  auto token = std::get<TranscriptResponse>(*parse_response(R"({"Transcript":{"tokens":[{"id":7,"p":null}]}})"))
                   .transcript.tokens.at(0);
  EXPECT_EQ(token.id, 7);
  // Null stands for NaN here, the counterpart of how the writer treats a NaN probability.
  EXPECT_TRUE(std::isnan(token.p));
  EXPECT_EQ(std::get<TranscriptResponse>(*parse_response(R"({"Transcript":{"timings":{"load_ms":12}}})"))
                .transcript.timings.load_ms,
            12.0f);
  EXPECT_EQ(std::get<TranscriptResponse>(*parse_response(R"({"Transcript":{"timestamp_kind":{"Word":null}}})"))
                .transcript.timestamp_kind,
            TimestampKind::Word);
  // Empty update objects are accepted with all members at their defaults, and an unknown member is
  // skipped with everything nested in it.
  auto fed = std::get<FedResponse>(*parse_response(R"({"Fed":{"update":{},"text":null,"x":{"y":[1]}}})"));
  EXPECT_EQ(fed.text, std::nullopt);
  EXPECT_EQ(fed.update, StreamUpdate{});
  EXPECT_EQ(std::get<FinalizedResponse>(*parse_response(R"({"Finalized":{"update":{},"text":{"full":"a"}}})"))
                .text.tentative,
            "");
  EXPECT_TRUE(parse_response("{\"Error\":\"x\"}  \n"));
  // A worker or supervisor that knows nothing of cepstral means.
  EXPECT_EQ(std::get<FinalizedResponse>(*parse_response(R"({"Finalized":{"update":{},"text":{}}})")).cmn, std::nullopt);
  EXPECT_EQ(std::get<StreamBeginRequest>(*parse_request(R"({"StreamBegin":{"run":{},"stream":{}}})")).initial_cmn,
            std::nullopt);

  // Refused.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"Ok":1})", "invalid type"},
      {R"("Hello")", "invalid type: unit variant"},
      {R"("Error")", "invalid type: unit variant"},
      {R"({"Loaded":{"variant":"v"}})", "missing field `arch`"},
      {R"({"Transcript":{"segments":[{"t0_ms":5,"t0_ms":5}]}})", "duplicate field `t0_ms`"},
      {R"({"Transcript":{"segments":[{"n_words":2147483648}]}})", "invalid value"},
      {R"({"Transcript":{"words":[{"t0_ms":1.0}]}})", "invalid type"},
      {R"({"Transcript":{"timings":null}})", "invalid type: null"},
      {R"({"Transcript":{"segments":null}})", "invalid type: null"},
      {R"({"Transcript":{"timestamp_kind":"word"}})", "unknown variant `word`"},
      {R"({"Transcript":{"timestamp_kind":null}})", "expected value"},
      {R"({"Ok":null,"Error":"x"})", "expected value"},
      {R"({"Error":"x"} {"Error":"y"})", "trailing characters"},
      {R"({"Hello":{"devices":[{"name":"n","description":"d","kind":"k","device_type":"Gpu","memory_total":-1,"key":"k"}]}})",
       "invalid value: integer `-1`"},
      {R"({"Hello":{"devices":[{"name":"n","description":"d","kind":"k","device_type":null,"memory_total":1,"key":"k"}]}})",
       "expected value"},
      {R"({"Fed":{}})", "missing field `update`"},
      {R"({"Finalized":{"update":{}}})", "missing field `text`"},
      {R"({"Transcript":{"x":[1,}})", "expected value"},
  };
  for (const auto& [text, expected] : refused) {
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // message begins with the expected text. Among the cases, 2147483648 is one more than a signed
    // 32-bit integer can hold.
    std::string got = response_error(text);
    EXPECT_EQ(got.rfind(expected, 0), 0u) << text << " gave " << got;
  }
}

TEST(Frames, WritingLayoutAndLimits) {
  std::vector<float> samples = {0.5f, -1.0f};
  // The JSON text is 6 bytes with its quotes and the two samples take 8, so the frame is 4 + 6 + 4
  // + 8 = 22 bytes.
  auto bytes = write_request_frame(FeedRequest{}, samples);
  ASSERT_TRUE(bytes);
  std::string expected = frame(R"("Feed")", std::string(reinterpret_cast<const char*>(samples.data()), 8));
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);

  auto response = encode_response_frame(OkResponse{});
  ASSERT_TRUE(response);
  // A response carries no audio but still ends with a PCM length, here four zero bytes.
  EXPECT_EQ(std::string(response->end() - 4, response->end()), std::string(4, '\0'));

  // One sample past 1 GiB of PCM is refused before anything is copied.
  std::span<const float> huge(samples.data(), (std::size_t{1} << 28) + 1);
  // The span claims 2 to the power of 28 samples plus one, while the vector behind it holds two.
  // The size must be checked before any sample is read. The message counts whole minutes, so one
  // sample too many shows the same number as the limit.
  EXPECT_EQ(write_request_frame(FeedRequest{}, huge).error(),
            "audio too long for one transcription: 279 minutes (limit 279 minutes)");
}

// An error that quotes a huge request (a model path of 1 GiB, say) must still
// fit a frame: the message is cut, never inside a character, and says so.
TEST(Frames, LongErrorMessagesAreCut) {
  // The path is several times longer than the limit, so the cut falls among the one-byte letters,
  // well before the accented character.
  const std::string path = "/models/" + std::string(3 * kMaxErrorMessageBytes, 'a') + "\u00e9.gguf";
  for (const Response& r : {Response(ErrorResponse{"Failed to load model: " + path}),
                            Response(BackendErrorResponse{"cannot open " + path})}) {
    auto bytes = encode_response_frame(r);
    ASSERT_TRUE(bytes);
    // The 64 spare bytes leave room for the two lengths and the JSON around the message.
    EXPECT_LT(bytes->size(), kMaxErrorMessageBytes + 64);
    auto fd = input_with(std::string(bytes->begin(), bytes->end()));
    FrameReader reader(fd.get());
    auto back = read_response_frame(reader);
    ASSERT_TRUE(back && *back);
    // The two error types share no base here, so the visitor picks out whichever alternative has a
    // message member and gives an empty string for the others.
    const std::string message = std::visit(
        [](const auto& v) -> std::string {
          if constexpr (requires { v.message; }) return v.message;
          else return "";
        },
        **back);
    // The limit includes the ellipsis. It takes 3 bytes in UTF-8, so the text before it is 3 bytes
    // shorter than the limit.
    EXPECT_EQ(message.size(), kMaxErrorMessageBytes);
    EXPECT_TRUE(message.ends_with("a\u2026"));
  }
  // A short message travels whole.
  auto small = encode_response_frame(ErrorResponse{"no model loaded"});
  EXPECT_NE(std::string(small->begin(), small->end()).find("no model loaded"), std::string::npos);
}

TEST(Frames, ReadingRequests) {
  EXPECT_EQ(read_failure(""), "(end)");
  EXPECT_EQ(read_failure(frame(R"({"Hello":{"list_devices":true}})", std::string(8, '\0'))), "(end)");
  EXPECT_EQ(read_failure(frame("\"Feed\"\r\n")), "(end)");
  // Two of the four length bytes are present. Input that stops inside a length is an error, unlike
  // input that stops before one.
  EXPECT_EQ(read_failure(std::string("\x05\x00", 2)), "unexpected end of file");
  // The length announces 10 bytes but only 3 follow, which gives a different text from a length
  // that is itself cut short.
  EXPECT_EQ(read_failure(u32(10) + "\"Fe"), "failed to fill whole buffer");
  // 1073741825 is 1 GiB plus one byte. No data follows, so the length has to be refused before the
  // section is read. The next case checks the same limit for the PCM section.
  EXPECT_EQ(read_failure(u32(1073741825)), "frame section too large: 1073741825");
  EXPECT_EQ(read_failure(u32(6) + "\"Feed\"" + u32(1073741825)), "frame section too large: 1073741825");
  // Six bytes are not a multiple of the 4 bytes of a float.
  EXPECT_EQ(read_failure(frame("\"Feed\"", "123456")), "PCM section is not a whole number of f32s");
  // The first frame is complete and accepted. The stray byte after it counts as the start of
  // another length, so this is not a clean end.
  EXPECT_EQ(read_failure(frame("\"Feed\"") + "\x01"), "unexpected end of file");
  // A JSON section of length zero is allowed by the framing and is refused by the JSON parser
  // instead.
  EXPECT_EQ(read_failure(frame("")).rfind("EOF while parsing a value", 0), 0u);
  EXPECT_EQ(read_failure(frame("\"Feed\" \"Feed\"")).rfind("trailing characters", 0), 0u);

  // Two frames in a row, then a clean end.
  std::vector<float> samples = {0.25f, 0.5f, 0.75f};
  auto first = write_request_frame(FeedRequest{}, samples);
  auto second = write_request_frame(FinalizeRequest{true});
  // Both frames are in one input, so the second read only succeeds if the first consumed exactly
  // its own bytes.
  auto fd = input_with(std::string(first->begin(), first->end()) + std::string(second->begin(), second->end()));
  FrameReader reader(fd.get());
  std::size_t frame_bytes = 0;
  auto a = read_request_frame(reader, &frame_bytes);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->second, samples);
  // The reported size covers the whole frame, with both lengths included.
  EXPECT_EQ(frame_bytes, first->size());
  auto b = read_request_frame(reader);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->first, Request(FinalizeRequest{true}));
  EXPECT_TRUE((*b)->second.empty());
  auto c = read_request_frame(reader);
  // The read itself succeeds and the optional inside is empty, which is how a clean end is told
  // apart from a failure.
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}
