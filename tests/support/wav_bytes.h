// WAV bytes for tests: any layout, any data.
#pragma once

#include <cstdint>
#include <string>

namespace vumo::testing {

struct WavLayout {
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  std::uint16_t format = 1;  // 1 integer PCM, 3 float
  bool extensible = false;   // the format goes into the extensible subformat
};

inline void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A RIFF/WAVE file: a "LIST" chunk to skip, the format chunk, then `data`.
inline std::string wav_bytes(const WavLayout& l, const std::string& data) {
  std::string fmt;
  put16(fmt, l.extensible ? 0xFFFE : l.format);
  put16(fmt, l.channels);
  put32(fmt, l.rate);
  const std::uint16_t block = static_cast<std::uint16_t>(l.channels * ((l.bits + 7) / 8));
  put32(fmt, l.rate * block);
  put16(fmt, block);
  put16(fmt, l.bits);
  if (l.extensible) {
    put16(fmt, 22);
    put16(fmt, l.bits);
    put32(fmt, 0);
    put16(fmt, l.format);  // the subformat GUID begins with the format tag
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE";
  body += "LIST";
  put32(body, 4);
  body += "INFO";
  body += "fmt ";
  put32(body, static_cast<std::uint32_t>(fmt.size()));
  body += fmt;
  body += "data";
  put32(body, static_cast<std::uint32_t>(data.size()));
  body += data;
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

}  // namespace vumo::testing
