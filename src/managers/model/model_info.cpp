/*
 * Turns model records into JSON and debug text, and builds such records from two inputs: a fixed
 * table of legacy rows and catalog entries. Both text forms visit the source variant, so the url,
 * hub and local cases get their own shapes. The catalog path first finds the entry's default file,
 * then derives the id, name, size and recommendation from how the requested file compares with it.
 * A last helper makes a display name from a file stem, upper-casing through ICU. The functions
 * share constant tables and nothing that changes, so they need no order of calls.
 */
#include "managers/model/model_info.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "base/json/value.h"
#include "base/text/debug_format.h"
#include "managers/model/language_codes.h"

namespace vumo::model {

const std::array<std::string_view, 100> LEGACY_WHISPER_LANGUAGES{
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

namespace {

// One row of the built-in table, held as views over literals so that the table can be constexpr.
// legacy_models copies the views into owning strings; what a row does not hold, such as
// is_recommended or supports_streaming, keeps the default of ModelInfo.
struct LegacyRow {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view filename;
  std::uint64_t size_mb;
  float accuracy;
  float speed;
  bool translation;
  // Placeholder digests until the mirror publishes these files: a download
  // from the mirror fails its verification until they are replaced by the
  // digests of the published files.
  std::string_view sha256;
};

// A filename here serves twice: it ends the download URL and it names the file that ModelManager
// looks for in the models folder. Changing one therefore also makes an already downloaded copy
// unknown to its entry.
constexpr std::array<LegacyRow, 5> kLegacyRows{{
    {"small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", 465, 0.6f, 0.85f, true,
     "2e5336148d718f27af75306d30dbc79d5932e1f76b0b279c90cac017d86f13d4"},
    {"medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin", 469, 0.75f, 0.6f,
     true, "10edf9d0ed40e1729172a70316e867f8950e6f39dee8315f4d20585d323d2376"},
    {"turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin", 1549, 0.8f, 0.4f,
     false, "c8297abc51c42214c14870670f8289cd56f7e07ae12b746e51c2e5f0dc990ee9"},
    {"large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", 1031, 0.85f, 0.3f, true,
     "c82c9f91a87918b3bcc90bf276487408b9bf8ae44c75274813cd5faabed2213d"},
    {"breeze-asr", "Breeze ASR", "Optimized for Taiwanese Mandarin. Code-switching support.",
     "breeze-asr-q5_k.bin", 1030, 0.85f, 0.35f, false,
     "6202936b3ce54bd07588fbbccf1a8bdf788974642dfa57999e0ad9255a199e50"},
}};

json::OrderedValue source_value(const ModelSource& source) {
  return std::visit(
      [](const auto& s) -> json::OrderedValue {
        using S = std::decay_t<decltype(s)>;
        // The condition is resolved at compile time for each alternative, so s.url is compiled
        // only where it exists. The last branch accepts whatever type is left, so a new
        // alternative of ModelSource needs its own branch here and in model_source_debug.
        if constexpr (std::is_same_v<S, UrlSource>) {
          json::OrderedValue inner = json::OrderedValue::object();
          inner["url"] = s.url;
          // A missing digest is written as null, so the key is present either way.
          inner["sha256"] = s.sha256 ? json::OrderedValue(*s.sha256) : json::OrderedValue(nullptr);
          json::OrderedValue outer = json::OrderedValue::object();
          outer["Url"] = std::move(inner);
          return outer;
        } else if constexpr (std::is_same_v<S, HuggingFaceSource>) {
          json::OrderedValue inner = json::OrderedValue::object();
          inner["repo_id"] = s.repo_id;
          inner["revision"] = s.revision;
          json::OrderedValue outer = json::OrderedValue::object();
          outer["HuggingFace"] = std::move(inner);
          return outer;
        } else {
          return json::OrderedValue("Local");
        }
      },
      source);
}

json::OrderedValue f32_ordered(float v) {
  // f32_value holds the double that is written with the float's own shortest
  // digits (0.6f as 0.6), or null for a value that is not finite.
  json::Value plain = json::f32_value(v);
  // The number moves from the plain value type to the ordered one because the record is built from
  // ordered values.
  return plain.is_null() ? json::OrderedValue(nullptr) : json::OrderedValue(plain.get<double>());
}

}  // namespace

json::OrderedValue model_info_value(const ModelInfo& m) {
  // The members are written in the order of these assignments, and the tests compare that order
  // with the declaration. A new field has to be added at the same place in the struct, here and in
  // model_info_debug.
  json::OrderedValue v = json::OrderedValue::object();
  v["id"] = m.id;
  v["name"] = m.name;
  v["description"] = m.description;
  v["filename"] = m.filename;
  v["source"] = source_value(m.source);
  v["size_mb"] = m.size_mb;
  v["is_downloaded"] = m.is_downloaded;
  v["is_downloading"] = m.is_downloading;
  v["partial_size"] = m.partial_size;
  v["accuracy_score"] = f32_ordered(m.accuracy_score);
  v["speed_score"] = f32_ordered(m.speed_score);
  v["supports_translation"] = m.supports_translation;
  v["is_recommended"] = m.is_recommended;
  v["supported_languages"] = m.supported_languages;
  v["supports_language_selection"] = m.supports_language_selection;
  v["is_custom"] = m.is_custom;
  v["supports_streaming"] = m.supports_streaming;
  v["supports_language_detection"] = m.supports_language_detection;
  v["is_runnable"] = m.is_runnable;
  return v;
}

std::string model_info_json(const ModelInfo& info) { return json::write(model_info_value(info)); }

std::string model_list_json(const std::vector<ModelInfo>& models) {
  // Starting from an explicit array keeps the result an array even when there are no models.
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& m : models) list.push_back(model_info_value(m));
  return json::write(list);
}

std::string model_source_debug(const ModelSource& source) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UrlSource>) {
          return text::DebugStruct("Url")
              .field("url", text::debug_str(s.url))
              .field("sha256", text::debug_optional(s.sha256))
              .finish();
        } else if constexpr (std::is_same_v<S, HuggingFaceSource>) {
          return text::DebugStruct("HuggingFace")
              .field("repo_id", text::debug_str(s.repo_id))
              .field("revision", text::debug_str(s.revision))
              .finish();
        } else {
          return "Local";
        }
      },
      source);
}

std::string model_info_debug(const ModelInfo& m) {
  text::DebugList languages;
  for (const auto& l : m.supported_languages) languages.entry(text::debug_str(l));
  // The values arrive as finished text: strings are quoted by debug_str, sizes go through
  // to_string and stay bare, and the source brings its own nested struct form.
  return text::DebugStruct("ModelInfo")
      .field("id", text::debug_str(m.id))
      .field("name", text::debug_str(m.name))
      .field("description", text::debug_str(m.description))
      .field("filename", text::debug_str(m.filename))
      .field("source", model_source_debug(m.source))
      .field("size_mb", std::to_string(m.size_mb))
      .field("is_downloaded", text::debug_value(m.is_downloaded))
      .field("is_downloading", text::debug_value(m.is_downloading))
      .field("partial_size", std::to_string(m.partial_size))
      .field("accuracy_score", text::debug_f32(m.accuracy_score))
      .field("speed_score", text::debug_f32(m.speed_score))
      .field("supports_translation", text::debug_value(m.supports_translation))
      .field("is_recommended", text::debug_value(m.is_recommended))
      .field("supported_languages", languages.finish())
      .field("supports_language_selection", text::debug_value(m.supports_language_selection))
      .field("is_custom", text::debug_value(m.is_custom))
      .field("supports_streaming", text::debug_value(m.supports_streaming))
      .field("supports_language_detection", text::debug_value(m.supports_language_detection))
      .field("is_runnable", text::debug_value(m.is_runnable))
      .finish();
}

std::vector<ModelInfo> legacy_models() {
  // Built once from the views, then copied into each record, so the records own their language
  // lists independently.
  std::vector<std::string> languages(LEGACY_WHISPER_LANGUAGES.begin(), LEGACY_WHISPER_LANGUAGES.end());
  std::vector<ModelInfo> out;
  for (const auto& row : kLegacyRows) {
    ModelInfo m;
    m.id = row.id;
    m.name = row.name;
    m.description = row.description;
    m.filename = row.filename;
    // The slash is added here, so kMirrorBaseUrl has to be kept without a trailing one.
    m.source = UrlSource{std::string(kMirrorBaseUrl) + "/" + std::string(row.filename), std::string(row.sha256)};
    m.size_mb = row.size_mb;
    m.accuracy_score = row.accuracy;
    m.speed_score = row.speed;
    m.supports_translation = row.translation;
    m.supported_languages = languages;
    m.supports_language_selection = true;
    m.supports_language_detection = true;
    // is_runnable is still false at this point. ModelManager::create sets it through
    // mark_runnable, because the answer depends on the engine.
    out.push_back(std::move(m));
  }
  return out;
}

// The result points into entry.files, so it holds only while the entry lives and its file list
// stays unchanged.
const catalog::CatalogEntryFile* default_entry_file(const catalog::CatalogEntry& entry) {
  if (entry.files.empty()) return nullptr;
  // An empty quant matches no file, even one whose own quant is empty. With files Q8_0 and Q4_K_M,
  // quant Q4_K_M picks the second, while Q2 or an empty quant falls through to the first.
  for (const auto& f : entry.files)
    if (!entry.quant.empty() && f.quant == entry.quant) return &f;
  return &entry.files.front();
}

ModelInfo model_info_from_catalog_entry(const catalog::CatalogEntry& entry,
                                        const catalog::CatalogEntryFile* file, DownloadState state) {
  const catalog::CatalogEntryFile* def = default_entry_file(entry);
  if (!file) file = def;
  // Files are compared by name, not by address, so passing the default file explicitly gives the
  // same record as passing null. An entry without files also counts as default, which keeps the
  // name below from reading file->quant through a null pointer.
  bool is_default = file == nullptr || def == nullptr || file->filename == def->filename;

  ModelInfo m;
  // The id is built the same way for the default file as for the others. ModelManager::create
  // stores the record under entry.id, so the two have to agree for the default file, as the test
  // expects.
  m.id = file ? entry.source.repo_id + "/" + file->filename : entry.id;
  m.name = is_default ? entry.name : entry.name + " (" + file->quant + ")";
  m.description = entry.description;
  m.source = HuggingFaceSource{entry.source.repo_id, entry.source.revision};
  m.filename = file ? file->filename : std::string();
  m.size_mb = file ? bytes_to_mb(file->size) : 0;
  // An absent list counts as an empty one. The count on the next line has to follow the merging:
  // zh-Hans, zh, en and zh-Hant become zh and en, which is two, so selection is offered; zh-Hans
  // and zh alone would leave one.
  m.supported_languages = dedup_language_codes(entry.metadata.languages.value_or(std::vector<std::string>{}));
  m.supports_language_selection = m.supported_languages.size() >= 2;
  m.supports_translation = entry.metadata.translate.value_or(false);
  m.supports_streaming = entry.metadata.streaming.value_or(false);
  m.supports_language_detection = entry.metadata.lang_detect.value_or(false);
  // Restricting this to the default file keeps a recommended entry with several quants from being
  // recommended once per quant.
  m.is_recommended = entry.is_recommended && is_default;
  m.accuracy_score = entry.accuracy_score;
  m.speed_score = entry.speed_score;
  // The state is copied as given, without a look at the disk. ModelManager::update_download_status
  // later replaces all three values.
  m.partial_size = state.partial_size;
  m.is_downloaded = state.is_downloaded;
  m.is_downloading = state.is_downloading;
  m.is_custom = false;
  return m;
}

std::string display_name_from_stem(std::string_view stem) {
  std::string spaced(stem);
  // Separators become spaces first, so a run of them is later skipped like a run of spaces: "a--b"
  // turns into "a  b" and then "A B".
  for (char& c : spaced)
    if (c == '-' || c == '_') c = ' ';
  std::string out;
  std::size_t i = 0;
  // These are ASCII bytes, which do not occur inside a multi-byte UTF-8 character, so splitting
  // here cannot cut one in half.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < spaced.size()) {
    while (i < spaced.size() && is_space(spaced[i])) ++i;
    // Trailing separators end here without a word, so "_lead-" gives "Lead" with no space after
    // it.
    if (i >= spaced.size()) break;
    std::size_t start = i;
    while (i < spaced.size() && !is_space(spaced[i])) ++i;
    std::string_view word(spaced.data() + start, i - start);
    if (!out.empty()) out.push_back(' ');
    // The first character through the full upper-case mapping (it may
    // become several characters, as the sharp s becomes "SS").
    std::int32_t at = 0;
    UChar32 cp = 0;
    // Moves at past the first character and puts its code point in cp, or a negative number when
    // the bytes are not valid UTF-8.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(word.data()), at, static_cast<std::int32_t>(word.size()), cp);
    // A word that starts with invalid bytes is kept as it is.
    if (cp < 0) {
      out.append(word);
      continue;
    }
    // A code point takes one or two UTF-16 units. The append macro does no bounds check, so the
    // array must hold two.
    UChar in[2];
    std::int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, cp);
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t upper_len = u_strToUpper(upper, 8, in, in_len, "", &status);
    // Eight UTF-16 units need at most 24 bytes of UTF-8, so 32 are enough.
    char utf8[32];
    std::int32_t utf8_len = 0;
    // The conversion runs only after a successful mapping, since upper_len describes usable text
    // only then.
    if (U_SUCCESS(status)) {
      u_strToUTF8(utf8, sizeof utf8, &utf8_len, upper, upper_len, &status);
    }
    if (U_SUCCESS(status)) {
      out.append(utf8, static_cast<std::size_t>(utf8_len));
    } else {
      // When ICU reports an error the first character is kept in its original case, so no part of
      // the word is lost.
      out.append(word.substr(0, static_cast<std::size_t>(at)));
    }
    // The rest of the word keeps its case: "my-TDT" becomes "My TDT", not "My Tdt".
    out.append(word.substr(static_cast<std::size_t>(at)));
  }
  return out;
}

}  // namespace vumo::model
