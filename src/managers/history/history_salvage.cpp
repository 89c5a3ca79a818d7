// A damaged "history.db": the rows that can still be read are carried into
// a fresh database, the damaged file is kept aside, and the user is told.
// Recordings that no row names (their row was lost, or never written) get a
// row of their own, so that History shows them and can transcribe them.
//
// Rows are read two ways. First through SQLite, in id order from both ends
// until a damaged page stops each scan. Then, for what those scans could not
// reach (a damaged interior page hides every leaf below it), the file's
// table pages are read directly in SQLite's documented file format: every
// leaf cell whose record has the shape of a history row is taken, except on
// the pages of the free list, which may still hold deleted rows.
//
// Nothing was lost only when the file proves it: the file holds every page
// its header counts, none cut short, and either the table's tree, walked
// from its root, reads whole (every page's cells fill it exactly, every
// cell is a history row that was read), or every page of the file but the
// table's root still reads as a page of the file's structure and rows were
// found below that root: a root with pages below it is an interior page,
// which holds no rows, only the way to them.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/file/file.h"
#include "base/log/log.h"
#include "managers/history/history_internal.h"
#include "managers/history/history_manager.h"
#include "managers/history/sqlite_db.h"

namespace vumo::history {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSelectFrom = "SELECT " "id, file_name, timestamp, saved, title, transcription_text, "
                                         "post_processed_text, post_process_prompt, post_process_requested, "
                                         "source_name, language, language_source FROM transcription_history ";

constexpr std::string_view kInsertWithId =
    "INSERT INTO transcription_history (id, file_name, timestamp, saved, title, transcription_text, "
    "post_processed_text, post_process_prompt, post_process_requested, source_name, language, language_source) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// Reads rows in one direction until the end or the first damaged page; true
// when it read to the end and every row whole.
bool scan_rows(db::Connection& conn, std::string_view order, std::map<std::int64_t, HistoryEntry>& rows) {
  auto stmt = conn.prepare(std::string(kSelectFrom) + std::string(order));
  if (!stmt) return false;
  bool whole = true;
  for (;;) {
    auto row = stmt->step();
    if (!row) return false;
    if (!*row) return whole;
    if (auto entry = history_entry_from_row(*stmt)) {
      rows.emplace(entry->id, std::move(*entry));
    } else {
      whole = false;
    }
  }
}

// The recordings of deleted entries noted in a damaged file, as far as they
// read: carried over so that none of them is taken for a dictation's.
std::vector<std::string> salvageable_deleted_recordings(const fs::path& damaged) {
  auto conn = db::Connection::open_read_only(damaged);
  if (!conn) return {};
  auto stmt = conn->prepare("SELECT file_name FROM deleted_recordings");
  if (!stmt) return {};
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) return names;
    if (auto name = stmt->get_text("file_name")) names.push_back(std::move(*name));
  }
}

// ---- SQLite's file format, as far as table leaf pages go --------------------

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A variable-length integer at `at` (at most 9 bytes); false past `end`.
bool read_varint(const std::string& data, std::size_t& at, std::size_t end, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= end) return false;
    const auto byte = static_cast<unsigned char>(data[at++]);
    if (i == 8) {
      value = (value << 8) | byte;
      return true;
    }
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return true;
  }
  return true;
}

struct Value {
  enum class Kind { Null, Integer, Real, Text, Blob } kind = Kind::Null;
  std::int64_t integer = 0;
  std::string bytes;
};

// The values of one record (a row's columns); none when it does not parse.
std::optional<std::vector<Value>> parse_record(const std::string& record) {
  std::size_t at = 0;
  std::uint64_t header_size = 0;
  if (!read_varint(record, at, record.size(), header_size) || header_size > record.size()) return std::nullopt;
  std::vector<std::uint64_t> types;
  while (at < header_size) {
    std::uint64_t type = 0;
    if (!read_varint(record, at, header_size, type)) return std::nullopt;
    types.push_back(type);
  }
  std::vector<Value> values;
  std::size_t body = header_size;
  for (std::uint64_t type : types) {
    Value v;
    std::size_t size = 0;
    if (type == 0) {
    } else if (type <= 6) {
      static constexpr std::size_t kSizes[] = {0, 1, 2, 3, 4, 6, 8};
      size = kSizes[type];
      if (body + size > record.size()) return std::nullopt;
      std::int64_t n = static_cast<signed char>(record[body]);
      for (std::size_t i = 1; i < size; ++i) n = (n << 8) | static_cast<unsigned char>(record[body + i]);
      v.kind = Value::Kind::Integer;
      v.integer = n;
    } else if (type == 7) {
      size = 8;
      v.kind = Value::Kind::Real;
    } else if (type == 8 || type == 9) {
      v.kind = Value::Kind::Integer;
      v.integer = type == 9 ? 1 : 0;
    } else if (type >= 12) {
      size = static_cast<std::size_t>((type - 12) / 2);
      if (body + size > record.size()) return std::nullopt;
      v.kind = type % 2 == 0 ? Value::Kind::Blob : Value::Kind::Text;
      v.bytes = record.substr(body, size);
    } else {
      return std::nullopt;  // reserved types
    }
    if (body + size > record.size()) return std::nullopt;
    body += size;
    values.push_back(std::move(v));
  }
  return values;
}

// A history row from a record, when the record has the row's shape: the id
// (stored as NULL: it is the row id), then file name, timestamp, saved,
// title and transcript, and up to six later columns (rows written before a
// column was added have fewer).
std::optional<HistoryEntry> entry_from_record(std::int64_t rowid, const std::vector<Value>& v) {
  using K = Value::Kind;
  if (v.size() < 6 || v.size() > 12) return std::nullopt;
  const auto is = [&](std::size_t i, K kind) { return i < v.size() && v[i].kind == kind; };
  const auto text_or_null = [&](std::size_t i) { return i >= v.size() || is(i, K::Text) || is(i, K::Null); };
  if (!is(0, K::Null) || !is(1, K::Text) || !is(2, K::Integer) || !is(3, K::Integer) || !is(4, K::Text) ||
      !is(5, K::Text) || !text_or_null(6) || !text_or_null(7) || !(v.size() <= 8 || is(8, K::Integer)) ||
      !text_or_null(9) || !text_or_null(10) || !text_or_null(11))
    return std::nullopt;
  const auto optional_text = [&](std::size_t i) -> std::optional<std::string> {
    if (is(i, K::Text)) return v[i].bytes;
    return std::nullopt;
  };
  HistoryEntry e;
  e.id = rowid;
  e.file_name = v[1].bytes;
  e.timestamp = v[2].integer;
  e.saved = v[3].integer != 0;
  e.title = v[4].bytes;
  e.transcription_text = v[5].bytes;
  e.post_processed_text = optional_text(6);
  e.post_process_prompt = optional_text(7);
  e.post_process_requested = v.size() > 8 && v[8].integer != 0;
  e.source_name = optional_text(9);
  e.language = optional_text(10);
  if (auto source = optional_text(11)) e.language_source = parse_language_source(*source);
  return e;
}

// A b-tree page's header and cell pointers, as far as they can be checked
// without the tree: a known page type, and every cell within the page.
bool sane_btree_page(const unsigned char* page, std::size_t usable) {
  const unsigned char type = page[0];
  if (type != 0x02 && type != 0x05 && type != 0x0a && type != 0x0d) return false;
  const std::size_t header = type == 0x02 || type == 0x05 ? 12 : 8;
  const std::size_t cells = be16(page + 3);
  const std::size_t pointers_end = header + 2 * cells;
  if (pointers_end > usable) return false;
  for (std::size_t c = 0; c < cells; ++c) {
    const std::size_t at = be16(page + header + 2 * c);
    if (at < pointers_end || at >= usable) return false;
  }
  return true;
}

// Where a cell lies on its page: offset and length.
using Extent = std::pair<std::size_t, std::size_t>;

// Whether a page's cells, free blocks and fragmented bytes fill its content
// area exactly, as they do on every page SQLite writes. A damaged cell count
// or cell pointer leaves part of the area unaccounted for (cells that no
// pointer names) or makes cells overlap.
bool content_area_filled(const unsigned char* page, std::size_t usable, std::vector<Extent> extents) {
  const std::size_t start = be16(page + 5) == 0 ? 65536 : be16(page + 5);
  if (start > usable) return false;
  std::size_t hops = 0;
  for (std::size_t block = be16(page + 1); block != 0; block = be16(page + block)) {
    if (block + 4 > usable || ++hops > usable / 4) return false;
    extents.emplace_back(block, be16(page + block + 2));
  }
  std::sort(extents.begin(), extents.end());
  std::size_t covered = page[7], end = start;
  for (const auto& [offset, length] : extents) {
    if (offset < end || length > usable - offset) return false;
    covered += length;
    end = offset + length;
  }
  return covered == usable - start;
}

// The file's bytes as pages of `size` bytes, of which `usable` are used.
struct Pages {
  const std::string& file;
  std::size_t size = 0;
  std::size_t usable = 0;
  std::size_t count = 0;  // whole pages; a page cut short is not one

  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(file.data()); }
  // Page `number` (from 1), when the file holds it whole.
  const unsigned char* at(std::uint32_t number) const {
    if (number == 0 || number > count) return nullptr;
    return bytes() + std::size_t(number - 1) * size;
  }
};

// What one table leaf page holds.
struct Leaf {
  std::vector<HistoryEntry> rows;  // the cells that read as history rows
  std::size_t other_records = 0;   // cells that read as records of another shape
  // A sane page whose every cell read, filling its content area exactly.
  bool whole = false;
  std::vector<std::uint32_t> overflow_pages;
};

Leaf read_leaf(const Pages& pages, std::uint32_t number) {
  Leaf leaf;
  const std::string& file = pages.file;
  const unsigned char* page = pages.at(number);
  const std::size_t usable = pages.usable;
  // Payload kept on the leaf page itself, and where an overflowing cell's
  // first overflow page is named.
  const std::size_t max_local = usable - 35;
  const std::size_t min_local = ((usable - 12) * 32 / 255) - 23;
  std::size_t broken = sane_btree_page(page, usable) ? 0 : 1;
  std::vector<Extent> extents;
  const std::size_t cells = be16(page + 3);
  const std::size_t base = std::size_t(number - 1) * pages.size;
  const std::size_t page_end = base + usable;
  for (std::size_t c = 0; c < cells && 8 + 2 * c + 2 <= usable; ++c) {
    const std::size_t cell = base + be16(page + 8 + 2 * c);
    std::size_t at = cell;
    std::uint64_t payload = 0, rowid = 0;
    if (at >= page_end || !read_varint(file, at, page_end, payload) || !read_varint(file, at, page_end, rowid) ||
        payload > (std::uint64_t(1) << 30)) {
      ++broken;
      continue;
    }
    std::size_t local = payload;
    if (payload > max_local) {
      const std::size_t k = min_local + (payload - min_local) % (usable - 4);
      local = k <= max_local ? k : min_local;
    }
    if (at + local > page_end || (local < payload && at + local + 4 > page_end)) {
      ++broken;
      continue;
    }
    // SQLite gives no cell fewer than 4 bytes.
    extents.emplace_back(cell - base, std::max<std::size_t>(4, at + local + (local < payload ? 4 : 0) - cell));
    std::string record = file.substr(at, local);
    if (local < payload) {
      std::uint32_t next = be32(pages.bytes() + at + local);
      std::size_t hops = 0;
      while (record.size() < payload && next != 0 && hops++ < pages.count) {
        const unsigned char* overflow = pages.at(next);
        if (overflow == nullptr) break;
        leaf.overflow_pages.push_back(next);
        const std::size_t take = std::min<std::size_t>(usable - 4, payload - record.size());
        record.append(reinterpret_cast<const char*>(overflow + 4), take);
        next = be32(overflow);
      }
      // The last overflow page names no next one; a chain that goes on or
      // ends early passed through a damaged page.
      if (next != 0) ++broken;
    }
    auto values = record.size() == payload ? parse_record(record) : std::nullopt;
    if (!values || values->empty()) {
      ++broken;
      continue;
    }
    if (auto entry = entry_from_record(static_cast<std::int64_t>(rowid), *values)) {
      leaf.rows.push_back(std::move(*entry));
    } else {
      ++leaf.other_records;
    }
  }
  leaf.whole = broken == 0 && content_area_filled(page, usable, std::move(extents));
  return leaf;
}

// The ids of the rows in the table whose tree starts at `root`, when the
// whole tree reads: every page reached is a table page the file holds whole,
// reached once and not on the free list, whose cells fill its content area,
// and every cell of its leaves is a history row read whole. None otherwise.
std::optional<std::set<std::int64_t>> table_tree_ids(const Pages& pages, std::uint32_t root,
                                                     const std::set<std::uint32_t>& free_pages) {
  std::set<std::int64_t> ids;
  std::set<std::uint32_t> reached;
  std::vector<std::uint32_t> to_read{root};
  while (!to_read.empty()) {
    const std::uint32_t number = to_read.back();
    to_read.pop_back();
    const unsigned char* page = pages.at(number);
    // Page 1 is the schema's, never the history table's.
    if (number < 2 || page == nullptr || free_pages.contains(number) || !reached.insert(number).second)
      return std::nullopt;
    if (page[0] == 0x0d) {
      const Leaf leaf = read_leaf(pages, number);
      if (!leaf.whole || leaf.other_records > 0) return std::nullopt;
      for (const auto& row : leaf.rows)
        if (!ids.insert(row.id).second) return std::nullopt;
      continue;
    }
    if (page[0] != 0x05 || !sane_btree_page(page, pages.usable)) return std::nullopt;
    // An interior cell: a child page's number, then the largest key below
    // it; the right-most child is named in the page header.
    std::vector<Extent> extents;
    const std::size_t cells = be16(page + 3);
    const std::size_t base = std::size_t(number - 1) * pages.size;
    for (std::size_t c = 0; c < cells; ++c) {
      const std::size_t offset = be16(page + 12 + 2 * c);
      std::size_t at = base + offset + 4;
      std::uint64_t key = 0;
      if (offset + 4 > pages.usable || !read_varint(pages.file, at, base + pages.usable, key)) return std::nullopt;
      extents.emplace_back(offset, at - base - offset);
      to_read.push_back(be32(page + offset));
    }
    to_read.push_back(be32(page + 8));
    if (!content_area_filled(page, pages.usable, std::move(extents))) return std::nullopt;
  }
  return ids;
}

// What the file's pages give: the history rows on the table leaf pages, and
// the pages that read as no page of the file's structure (damaged ones).
struct PageScan {
  std::vector<HistoryEntry> rows;
  std::set<std::uint32_t> unread;
  // Whether `unread` names every damaged page: the header gave the page size
  // and the file keeps no pointer-map pages (auto-vacuum), which would read
  // as damaged.
  bool accounted = false;
  // The file holds every page its header counts, and no page cut short.
  bool complete = false;
  // The ids in the history table's tree, when the tree reads whole.
  std::optional<std::set<std::int64_t>> table_ids;
};

// The file's bytes read as pages of `page_size` bytes of which `usable` are
// used, leaving out the pages of the free list (when the header still names
// it). `root` is the history table's root page, when the schema still names
// it.
PageScan scan_pages(const std::string& file, std::size_t page_size, std::size_t usable, bool header_intact,
                    std::optional<std::uint32_t> root) {
  PageScan out;
  const Pages pages{file, page_size, usable, file.size() / page_size};
  const unsigned char* bytes = pages.bytes();
  out.accounted = header_intact && be32(bytes + 52) == 0;
  // The header's page count is SQLite's own only while its "version valid
  // for" number matches the change counter.
  out.complete = header_intact && file.size() % page_size == 0 && be32(bytes + 92) == be32(bytes + 24) &&
                 be32(bytes + 28) == pages.count;

  std::set<std::uint32_t> free_pages;
  for (std::uint32_t trunk = header_intact ? be32(bytes + 32) : 0; trunk != 0 && free_pages.size() < pages.count;) {
    const unsigned char* p = pages.at(trunk);
    if (p == nullptr || !free_pages.insert(trunk).second) break;
    const std::uint32_t leaves = std::min<std::uint32_t>(be32(p + 4), static_cast<std::uint32_t>((usable - 8) / 4));
    for (std::uint32_t i = 0; i < leaves; ++i) free_pages.insert(be32(p + 8 + 4 * i));
    trunk = be32(p);
  }

  // Pages that are no b-tree page: overflow pages (told apart once every
  // cell that points to one was read) or damaged ones.
  std::set<std::uint32_t> overflow_pages;
  std::vector<std::uint32_t> not_btree;
  for (std::uint32_t number = 2; number <= pages.count; ++number) {
    if (free_pages.contains(number)) continue;
    const unsigned char* page = pages.at(number);
    if (page[0] != 0x0d) {  // not a table leaf
      if (!sane_btree_page(page, usable)) not_btree.push_back(number);
      continue;
    }
    // A leaf whose cells do not all read, or that mixes history rows with
    // other records, is damaged; the cells that still read are taken.
    Leaf leaf = read_leaf(pages, number);
    overflow_pages.insert(leaf.overflow_pages.begin(), leaf.overflow_pages.end());
    if (!leaf.whole || (!leaf.rows.empty() && leaf.other_records > 0)) out.unread.insert(number);
    std::move(leaf.rows.begin(), leaf.rows.end(), std::back_inserter(out.rows));
  }
  for (std::uint32_t number : not_btree)
    if (!overflow_pages.contains(number)) out.unread.insert(number);
  if (header_intact && root) out.table_ids = table_tree_ids(pages, *root, free_pages);
  return out;
}

// The file's pages. The header gives the page size; when it is damaged too,
// every possible size is tried and the one that finds the most rows is taken.
PageScan scan_pages(const std::string& file, std::optional<std::uint32_t> root) {
  if (file.size() < 512) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  if (std::memcmp(file.data(), "SQLite format 3", 16) == 0) {
    std::size_t page_size = be16(bytes + 16);
    if (page_size == 1) page_size = 65536;
    if (page_size >= 512 && (page_size & (page_size - 1)) == 0 && bytes[20] < page_size - 480)
      return scan_pages(file, page_size, page_size - bytes[20], true, root);
  }
  PageScan best;
  for (std::size_t page_size = 512; page_size <= 65536 && page_size <= file.size(); page_size *= 2) {
    auto scan = scan_pages(file, page_size, page_size, false, std::nullopt);
    if (scan.rows.size() > best.rows.size()) best = std::move(scan);
  }
  return best;
}

// The history table's root page, as the schema names it.
std::optional<std::uint32_t> table_root_page(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = 'transcription_history'");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto page = stmt->first_int64();
  if (!page || *page <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(*page);
}

// Whether `rows` are proven to hold every row of the history table; only
// what the file shows counts. A page cut short or missing may have held
// entries, and so may a cell that does not read as a history row (SQLite
// could not read that row either) or a part of a page no cell accounts for.
bool every_row_read(const PageScan& pages, std::optional<std::uint32_t> root,
                    const std::map<std::int64_t, HistoryEntry>& rows) {
  if (!pages.complete || !root) return false;
  // The root alone is damaged and rows were found below it: it held only
  // the way to them.
  if (pages.unread.contains(*root)) return pages.accounted && pages.unread.size() == 1 && !rows.empty();
  // The table's tree read whole, and every row in it is among `rows`.
  return pages.table_ids && std::all_of(pages.table_ids->begin(), pages.table_ids->end(),
                                        [&](std::int64_t id) { return rows.contains(id); });
}

Result<void> insert_with_id(db::Connection& conn, const HistoryEntry& e) {
  auto stmt = conn.prepare(kInsertWithId);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::optional<std::string> language_source;
  if (e.language_source) language_source = std::string(to_string(*e.language_source));
  for (auto bound : {stmt->bind(1, e.id), stmt->bind(2, std::string_view(e.file_name)), stmt->bind(3, e.timestamp),
                     stmt->bind(4, std::int64_t{e.saved ? 1 : 0}), stmt->bind(5, std::string_view(e.title)),
                     stmt->bind(6, std::string_view(e.transcription_text)), stmt->bind(7, e.post_processed_text),
                     stmt->bind(8, e.post_process_prompt), stmt->bind(9, std::int64_t{e.post_process_requested ? 1 : 0}),
                     stmt->bind(10, e.source_name), stmt->bind(11, e.language), stmt->bind(12, language_source)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return stmt->run();
}

// "vumo-<seconds>.wav" or "vumo-<seconds>-N.wav": the seconds; else none.
std::optional<std::int64_t> seconds_in_name(const std::string& name) {
  if (!name.starts_with("vumo-")) return std::nullopt;
  std::int64_t seconds = 0;
  std::size_t at = 5, digits = 0;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && digits < 18) {
    seconds = seconds * 10 + (name[at++] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return seconds;
}

bool looks_like_wav(const fs::path& path) {
  auto fd = file::open(path, file::OpenFor::Read);
  if (!fd) return false;
  unsigned char head[12];
  auto got = file::read_up_to(fd->get(), head);
  return got && *got == sizeof head && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
}

}  // namespace

SalvageableRows read_salvageable_rows(const fs::path& damaged) {
  std::map<std::int64_t, HistoryEntry> rows;
  SalvageableRows out;
  std::optional<std::uint32_t> root;
  if (auto conn = db::Connection::open_read_only(damaged)) {
    if (!scan_rows(*conn, "ORDER BY id", rows)) scan_rows(*conn, "ORDER BY id DESC", rows);
    root = table_root_page(*conn);
  }
  if (auto file = file::read_whole_file(damaged)) {
    auto pages = scan_pages(*file, root);
    for (auto& entry : pages.rows) rows.try_emplace(entry.id, std::move(entry));
    out.all_rows_read = every_row_read(pages, root, rows);
  }
  for (auto& [id, entry] : rows) out.rows.push_back(std::move(entry));
  return out;
}

bool HistoryManager::recover_from_damage(const std::string& error) const {
  if (!db::is_damage_error(error)) return false;
  std::lock_guard lock(salvage_mutex_);
  // Another operation may have set the file aside meanwhile.
  if (!db::is_damaged_database(db_path_)) return true;
  auto reset = salvage_damaged_database(error);
  if (!reset) {
    log::error(kLogTarget, "history.db is damaged ({}) and could not be replaced: {}", error, reset.error());
    return false;
  }
  if (deps_.on_database_reset) deps_.on_database_reset(*reset);
  return true;
}

Result<DatabaseReset> HistoryManager::salvage_damaged_database(const std::string& why) const {
  const auto [rows, all_rows_read] = read_salvageable_rows(db_path_);
  const auto deleted_recordings = salvageable_deleted_recordings(db_path_);
  auto kept = keep_damaged_database();
  if (!kept) return std::unexpected(kept.error());
  log::warn(kLogTarget, "history.db could not be read ({}); kept it as {} and started a new history", why,
            kept->native());
  if (auto ready = initialize_database(); !ready) return std::unexpected(ready.error());
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto begun = conn->execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  std::size_t carried = 0;
  for (const auto& entry : rows) {
    if (!entry.file_name.empty() && !is_plain_file_name(entry.file_name)) continue;
    if (insert_with_id(*conn, entry)) ++carried;
  }
  if (auto noted = note_deleted_recordings(*conn, deleted_recordings); !noted)
    log::warn(kLogTarget, "Failed to carry the recordings of deleted entries over: {}", noted.error());
  if (auto committed = conn->execute("COMMIT"); !committed) {
    (void)conn->execute("ROLLBACK");
    return std::unexpected(committed.error());
  }
  log::info(kLogTarget, "Carried {} readable history entries into the new history.db", carried);
  return DatabaseReset{std::move(*kept), all_rows_read && carried == rows.size()};
}

Result<std::size_t> HistoryManager::adopt_unlisted_recordings() const {
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Both lists in one read: a deletion that commits meanwhile takes its row
  // away and notes its recording in one transaction, so the name is on one
  // list or the other, never on neither while its file is still there.
  if (auto begun = conn->execute("BEGIN"); !begun) return std::unexpected(begun.error());
  // The recordings of deleted entries are not an interrupted dictation's.
  auto deleted = deleted_recording_names(*conn);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  std::set<std::string> named = std::move(*deleted);
  {
    auto stmt = conn->prepare("SELECT file_name FROM transcription_history");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto name = stmt->get_text("file_name");
      if (name) named.insert(std::move(*name));
    }
  }
  // Ends the read before the saves below, which write on connections of their own.
  if (auto ended = conn->execute("COMMIT"); !ended) return std::unexpected(ended.error());
  std::vector<fs::path> unlisted;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(recordings_dir_, ec)) {
    const std::string name = item.path().filename().string();
    if (item.path().extension() != ".wav" || named.contains(name) || !item.is_regular_file(ec)) continue;
    // Written since the manager was created: this run's, not yet stored.
    const auto written = item.last_write_time(ec);
    if (ec || written > created_at_) continue;
    unlisted.push_back(item.path());
  }
  std::sort(unlisted.begin(), unlisted.end());
  std::size_t adopted = 0;
  for (const auto& path : unlisted) {
    const std::string name = path.filename().string();
    if (!is_plain_file_name(name) || !looks_like_wav(path)) {
      log::warn(kLogTarget, "Leaving {} in the recordings folder: not a recording History can show", name);
      continue;
    }
    HistoryEntry entry;
    entry.file_name = name;
    auto seconds = seconds_in_name(name);
    if (!seconds) {
      const auto written = fs::last_write_time(path, ec);
      seconds = ec ? now_seconds()
                   : std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written))
                         .time_since_epoch()
                         .count();
    }
    entry.timestamp = *seconds;
    auto saved = save_entry_once(std::move(entry));
    if (!saved) return std::unexpected(std::move(saved.error()));
    log::info(kLogTarget, "Gave the recording {} that no history entry named an entry of its own", name);
    ++adopted;
  }
  return adopted;
}

}  // namespace vumo::history
