// TEMPORARY catalog language provider.
//
// Stands in for the compiled-in model catalog until the catalog library
// exists: the language tags that the catalog's speech-recognition models
// list, gathered into one list. Replace with the catalog's own models once it
// is available.
#include "settings/catalog_languages.h"

namespace vumo::settings {

std::vector<std::string> catalog_language_codes() {
  return {
      "af", "am", "ar", "ar-AR", "as", "az", "ba", "be", "bg", "bg-BG", "bn", "bo", "br", "bs", "ca", "cs",
      "cs-CZ", "cy", "da", "da-DK", "de", "de-DE", "el", "en", "en-GB", "en-US", "es", "es-ES", "es-US",
      "et", "et-EE", "eu", "fa", "fi", "fi-FI", "fil", "fo", "fr", "fr-CA", "fr-FR", "ga", "gl", "gu", "ha",
      "haw", "he", "hi", "hi-IN", "hr", "hr-HR", "ht", "hu", "hu-HU", "hy", "id", "is", "it", "it-IT", "ja",
      "ja-JP", "jw", "ka", "kk", "km", "kn", "ko", "ko-KR", "la", "lb", "ln", "lo", "lt", "lv", "mg", "mi",
      "mk", "ml", "mn", "mr", "ms", "mt", "my", "nb-NO", "ne", "nl", "nl-NL", "nn", "no", "oc", "pa", "pl",
      "pl-PL", "ps", "pt", "pt-BR", "pt-PT", "ro", "ro-RO", "ru", "ru-RU", "sa", "sd", "si", "sk", "sk-SK",
      "sl", "sn", "so", "sq", "sr", "su", "sv", "sv-SE", "sw", "ta", "te", "tg", "th", "tk", "tl", "tr",
      "tr-TR", "tt", "uk", "uk-UA", "ur", "uz", "vi", "vi-VN", "yi", "yo", "yue", "zh", "zh-CN",
  };
}

}  // namespace vumo::settings
