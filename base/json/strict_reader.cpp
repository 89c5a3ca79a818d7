/*
 * Parses JSON text into a tree of nodes with positions, and turns nodes into typed values or
 * uniform errors. For parsing, nlohmann's SAX parser pulls bytes through an iterator that counts
 * them in a shared tracker, and calls the tree builder after each token; the builder reads the
 * tracker at that moment to learn where the token ended. The reader's methods work on the finished
 * tree and keep no state between calls. Nodes without a known position go through the same error
 * code, and their messages simply lack the place.
 */
#include "base/json/strict_reader.h"

#include <iterator>
#include <nlohmann/json.hpp>

#include "base/json/number_format.h"
#include "base/text/debug_format.h"

namespace vumo::json {

// ---- Error, Node --------------------------------------------------------------

std::string Error::text() const {
  if (!at_.known()) return message_;
  return message_ + " at line " + std::to_string(at_.line) + " column " + std::to_string(at_.column);
}

Node Node::boolean(bool v) {
  Node n(Kind::Bool);
  n.bool_ = v;
  return n;
}

Node Node::uinteger(std::uint64_t v) {
  Node n(Kind::UInt);
  n.uint_ = v;
  return n;
}

Node Node::integer(std::int64_t v) {
  // Zero and above go to UInt, so an Int node is negative and Reader::integer has to check it
  // against the lower limit only.
  if (v >= 0) return uinteger(static_cast<std::uint64_t>(v));
  Node n(Kind::Int);
  n.int_ = v;
  return n;
}

Node Node::floating(double v) {
  Node n(Kind::Float);
  n.float_ = v;
  return n;
}

Node Node::string(std::string v) {
  Node n(Kind::String);
  n.string_ = std::move(v);
  return n;
}

Node Node::array(std::vector<Node> items) {
  Node n(Kind::Array);
  n.items_ = std::move(items);
  return n;
}

Node Node::object(std::vector<Member> members) {
  Node n(Kind::Object);
  n.members_ = std::move(members);
  return n;
}

double Node::as_number() const {
  switch (kind_) {
    // Integers beyond 2^53 may be rounded here, as a double cannot hold them all.
    case Kind::UInt: return static_cast<double>(uint_);
    case Kind::Int: return static_cast<double>(int_);
    case Kind::Float: return float_;
    default: return 0;
  }
}

// A node that is not an object has no members and gives nullptr. With repeated names the first one
// wins.
const Node* Node::find(std::string_view key) const {
  for (const Member& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string describe(const Node& node) {
  switch (node.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return node.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return "integer `" + std::to_string(node.as_uint()) + "`";
    case Kind::Int: return "integer `" + std::to_string(node.as_int()) + "`";
    // format_f64 keeps the ".0" of whole values, so 5.0 is not mistaken for the integer 5 in a
    // message.
    case Kind::Float: return "floating point `" + format_f64(node.as_float()) + "`";
    case Kind::String: return "string " + text::debug_str(node.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// ---- Reader -------------------------------------------------------------------

Position Reader::at_end(const Node& n) const { return n.end; }

// Where a reader that looks at a value's first character reports it.
Position Reader::at_peek(const Node& n) const {
  Position p = n.start;
  // `start` counts the bytes before the value, so a `[` that opens the text has column 0 and is
  // reported at column 1. An unknown position must stay unknown.
  if (p.known()) ++p.column;
  return p;
}

Error Reader::expected_value(Position at) const { return Error("expected value", at); }

Error Reader::invalid_type(const Node& found, std::string_view expected) const {
  // A wrong array or object is reported at its opening bracket, a wrong scalar after its last
  // character: `true` at the start of the text gives column 4.
  const bool container = found.kind() == Kind::Array || found.kind() == Kind::Object;
  return Error("invalid type: " + describe(found) + ", expected " + std::string(expected),
               container ? at_peek(found) : at_end(found));
}

Error Reader::invalid_value(const Node& found, std::string_view expected) const {
  const bool container = found.kind() == Kind::Array || found.kind() == Kind::Object;
  return Error("invalid value: " + describe(found) + ", expected " + std::string(expected),
               container ? at_peek(found) : at_end(found));
}

Error Reader::invalid_length(std::size_t length, std::string_view expected, Position at) const {
  return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

Error Reader::missing_field(std::string_view name, const Node& object) const {
  // Reported when the closing brace is seen, before it is consumed.
  Position at = object.end;
  // For `{}` at the start of the text, the end is column 2 and the error is placed at column 1.
  if (at.known() && at.column > 0) --at.column;
  return Error("missing field `" + std::string(name) + "`", at);
}

Error Reader::duplicate_field(const Member& member) const {
  // The place is that of the repeated key, not of the first one; `record` gets here before it
  // reads the repeated value.
  return Error("duplicate field `" + member.key + "`", member.key_end);
}

Error Reader::unknown_field(const Member& member, std::span<const FieldSpec> fields) const {
  std::string message = "unknown field `" + member.key + "`, ";
  if (fields.empty()) {
    message += "there are no fields";
  } else {
    std::vector<std::string_view> names;
    for (const auto& f : fields) names.push_back(f.name);
    message += "expected " + one_of(names);
  }
  return Error(std::move(message), member.key_end);
}

Error Reader::unknown_variant(std::string_view name, std::span<const std::string_view> names,
                              Position at) const {
  std::string message = "unknown variant `" + std::string(name) + "`, ";
  message += names.empty() ? "there are no variants" : "expected " + one_of(names);
  return Error(std::move(message), at);
}

Error Reader::custom(std::string message, const Node& at) const { return Error(std::move(message), at_end(at)); }

Result<std::size_t> Reader::variant_index(std::string_view name, std::span<const std::string_view> names,
                                          Position at) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(unknown_variant(name, names, at));
}

Result<bool> Reader::boolean(const Node& node, std::string_view expected) const {
  if (node.kind() != Kind::Bool) return std::unexpected(invalid_type(node, expected));
  return node.as_bool();
}

Result<std::string> Reader::string(const Node& node, std::string_view expected) const {
  if (node.kind() != Kind::String) return std::unexpected(invalid_type(node, expected));
  return node.as_string();
}

Result<float> Reader::f32(const Node& node, std::string_view expected) const {
  if (!node.is_number()) return std::unexpected(invalid_type(node, expected));
  // Integer nodes pass as well, so `5` reads as 5.0f.
  return static_cast<float>(node.as_number());
}

Result<double> Reader::f64(const Node& node, std::string_view expected) const {
  if (!node.is_number()) return std::unexpected(invalid_type(node, expected));
  return node.as_number();
}

Result<std::size_t> Reader::unit_variant(const Node& node, std::span<const std::string_view> names) const {
  // The callback sets this before the read is known to be good: `variant` may still refuse a
  // second member afterwards. It is therefore returned only once the whole status is fine.
  std::size_t picked = 0;
  Status s = variant(node, names, [&](const Variant& v) -> Status {
    picked = v.index;
    return unit(v);
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return picked;
}

Status Reader::unit(const Variant& v) const {
  // A null pointer means the bare name was given; a payload that is JSON null comes from the
  // object form. Both count as no data.
  if (v.payload == nullptr || v.payload->is_null()) return {};
  return std::unexpected(invalid_type(*v.payload, "unit"));
}

namespace {
Error unit_variant_found(const Node& whole, std::string_view expected) {
  return Error("invalid type: unit variant, expected " + std::string(expected), whole.end);
}
}  // namespace

Result<const Node*> Reader::newtype(const Variant& v) const {
  // Only the bare name fails. The form {"A": null} has a payload node of kind Null, which is
  // handed on for the caller to judge. The returned pointer leads into the tree, so the tree must
  // outlive it.
  if (v.payload == nullptr) return std::unexpected(unit_variant_found(*v.node, "newtype variant"));
  return v.payload;
}

Result<const Node*> Reader::payload(const Variant& v, std::string_view expected) const {
  if (v.payload == nullptr) return std::unexpected(unit_variant_found(*v.node, expected));
  return v.payload;
}

// ---- Parsing ----------------------------------------------------------------------

namespace {

// Follows how far the JSON lexer has read, to give every value its place.
struct Tracker {
  std::string_view text;
  std::size_t offset = 0;  // bytes consumed
  Position here{1, 0};     // after the last consumed byte
  // One step of history, needed by `number_end` to go back over the byte read after a number.
  Position before_last{1, 0};
};

// Counts each byte as the parser steps over it. Copies share one tracker, so the count goes on
// whichever copy the parser advances; stepping two copies over the same byte would count it twice.
// Only the input category is claimed, so the library moves with ++ and no byte skips the counting.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}

  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    // Must be saved before `here` moves on.
    t_->before_last = t_->here;
    if (*p_ == '\n') {
      ++t_->here.line;
      t_->here.column = 0;
    } else {
      ++t_->here.column;
    }
    ++t_->offset;
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Tracker* t_ = nullptr;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(Tracker& tracker, std::size_t max_depth) : t_(tracker), max_depth_(max_depth) {}

  bool null() { return value(Node::null(), token_end()); }
  bool boolean(bool v) { return value(Node::boolean(v), token_end()); }
  bool number_integer(json::number_integer_t v) {
    // Must run before the test below, because it sets end_offset_ to just past the last digit. For
    // `-0` at the start of the text that is 2, and the byte two back is the minus sign.
    Position end = number_end();
    // "-0" is a float, as the lexer of a typed reader sees it.
    if (v == 0 && end_offset_ >= 2 && t_.text[end_offset_ - 2] == '-') return value(Node::floating(-0.0), end);
    return value(Node::integer(v), end);
  }
  bool number_unsigned(json::number_unsigned_t v) { return value(Node::uinteger(v), number_end()); }
  // The lexer also sends integers here that do not fit 64 bits, such as 18446744073709551616. They
  // become Float nodes, so `Reader::integer` refuses them as an invalid type.
  bool number_float(json::number_float_t v, const std::string&) { return value(Node::floating(v), number_end()); }
  bool string(std::string& v) { return value(Node::string(std::move(v)), token_end()); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Node::object()); }
  bool start_array(std::size_t) { return open(Node::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Position end = token_end();
    remember_end(end);
    Node* parent = stack_.back();
    // The member gets a null value for now; `attach` fills it in when the value's own callback
    // comes, or when a container opens.
    parent->members().push_back(Member{std::move(k), end, Node()});
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& e) {
    // An error already set is kept. Returning false makes the parser stop.
    if (!error_) error_ = syntax_error(last_token, e.what());
    return false;
  }

  std::optional<Error>& error() { return error_; }
  std::optional<Node>& root() { return root_; }

 private:
  // End of a token the lexer has just read completely.
  Position token_end() {
    // Leaves the byte offset in end_offset_ for `remember_end`, which has to be called after this
    // or `number_end`.
    end_offset_ = t_.offset;
    return t_.here;
  }

  // End of a number: the lexer reads one byte past a number (unless the
  // text ends there) to see where it stops.
  Position number_end() {
    // A number ends in a digit, so any other last byte is the one read too far. Its position
    // cannot be had by taking one off the column: if that byte is a newline, `here` is already at
    // column 0 of the next line.
    if (t_.offset > 0 && !is_digit(t_.text[t_.offset - 1])) {
      end_offset_ = t_.offset - 1;
      return t_.before_last;
    }
    end_offset_ = t_.offset;
    return t_.here;
  }

  // Start of the token just read: the first byte after the previous token
  // that is neither whitespace nor a separator.
  Position token_start() {
    // In `[1, 22]` the 1 ends at column 2; skipping the comma and the space gives column 4 as the
    // start of 22. This relies on last_end_ still being the end of the previous token.
    Position p = last_end_;
    std::size_t i = last_end_offset_;
    while (i < t_.text.size()) {
      char c = t_.text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ':') break;
      if (c == '\n') {
        ++p.line;
        p.column = 0;
      } else {
        ++p.column;
      }
      ++i;
    }
    return p;
  }

  void remember_end(Position end) {
    last_end_ = end;
    last_end_offset_ = end_offset_;
  }

  bool value(Node node, Position end) {
    // The start has to be found before `remember_end` overwrites the previous token's end, from
    // which the search begins.
    node.start = token_start();
    node.end = end;
    remember_end(end);
    attach(std::move(node));
    return true;
  }

  void attach(Node node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Node* parent = stack_.back();
    if (parent->kind() == Kind::Array) {
      parent->items().push_back(std::move(node));
    } else {
      // `key` has already added the member this value belongs to.
      parent->members().back().value = std::move(node);
    }
  }

  // Gives the address of the node where it now lives in the tree. Call it right after `attach`,
  // while the parent is still on top of the stack.
  Node* attached_last() {
    if (stack_.empty()) return &*root_;
    Node* parent = stack_.back();
    if (parent->kind() == Kind::Array) return &parent->items().back();
    return &parent->members().back().value;
  }

  bool open(Node node) {
    node.start = token_start();
    Position end = token_end();
    remember_end(end);
    // The stack holds the containers still open, so with a limit of 128 the 129th nested bracket
    // fails. Scalars do not count.
    if (stack_.size() >= max_depth_) {
      error_ = Error("recursion limit exceeded", end);
      return false;
    }
    attach(std::move(node));
    stack_.push_back(attached_last());
    return true;
  }

  bool close() {
    Position end = token_end();
    remember_end(end);
    // `open` could only set a provisional end after the opening bracket; the real one is known
    // now.
    stack_.back()->end = end;
    stack_.pop_back();
    return true;
  }

  Error syntax_error(const std::string& last_token, std::string_view what) {
    const bool at_eof = t_.offset >= t_.text.size() && last_token.find("<end of input>") != std::string::npos;
    // The branches below look for pieces of nlohmann's own message wording. A message that matches
    // none of them ends as "expected value", and since several can match, their order decides.
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    std::string message;
    // The root is set as soon as the outermost bracket opens, so only an empty stack as well shows
    // that a whole value was read. Whatever is wrong after that is trailing text.
    if (root_ && stack_.empty()) {
      message = "trailing characters";
    } else if (has("missing closing quote")) {
      message = "EOF while parsing a string";
    } else if (at_eof || has("unexpected end of input")) {
      // The innermost open container picks the text: an empty input lacks a value, `[1` is an
      // unfinished list and `{"a":1` an unfinished object.
      if (stack_.empty()) message = "EOF while parsing a value";
      else if (stack_.back()->kind() == Kind::Array) message = "EOF while parsing a list";
      else message = "EOF while parsing an object";
    } else if (has("control character")) {
      message = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (has("ill-formed UTF-8") || has("invalid string: surrogate")) {
      message = "invalid unicode code point";
    } else if (has("forbidden character after backslash") || has("'\\u' must be followed")) {
      message = "invalid escape";
    } else if (has("invalid number") || (has("invalid literal") && !last_token.empty() &&
                                             (is_digit(last_token[0]) || last_token[0] == '-'))) {
      message = "invalid number";
    } else if (has("invalid literal") && !last_token.empty() &&
               (last_token[0] == 't' || last_token[0] == 'f' || last_token[0] == 'n')) {
      message = "expected ident";
    } else if (has("object separator")) {
      message = "expected `:`";
    } else if (has("object key")) {
      message = "key must be a string";
    } else if (has("parsing object")) {
      // The messages about object separators and object keys contain "parsing object" too, so
      // those cases have to be tested first.
      message = "expected `,` or `}`";
    } else if (has("parsing array")) {
      message = "expected `,` or `]`";
    } else {
      message = "expected value";
    }
    // The last byte read is counted, so the column includes the offending character.
    return Error(std::move(message), t_.here);
  }

  Tracker& t_;
  std::size_t max_depth_;
  // The open containers, outermost first, as pointers into root_. They stay valid because only the
  // top container gains elements: a parent's vector cannot grow, and so move its children, until
  // the child has been closed and popped.
  std::vector<Node*> stack_;
  std::optional<Node> root_;
  std::optional<Error> error_;
  // End of the previous token, as a position and as a byte offset; the two must move together.
  // end_offset_ is the end of the token being handled, until `remember_end` takes it over.
  Position last_end_{1, 0};
  std::size_t last_end_offset_ = 0;
  std::size_t end_offset_ = 0;
};

}  // namespace

Result<Node> parse(std::string_view text, const ParseOptions& options) {
  // nlohmann's lexer would silently skip a byte-order mark, so it is refused before parsing
  // starts.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error("expected value", Position{1, 1}));
  Tracker tracker{text};
  TreeBuilder builder(tracker, options.max_depth);
  TrackingIterator first(text.data(), &tracker), last(text.data() + text.size(), &tracker);
  bool ok = false;
  try {
    // The two flags make text after the value an error and keep comments forbidden.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // An exception thrown during parsing becomes an ordinary error at the last byte read.
    return std::unexpected(Error(e.what(), tracker.here));
  }
  // A failed parse can leave a half-built root, as with `[1`, so the root alone does not prove
  // success.
  if (!ok || !builder.root()) {
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    return std::unexpected(Error("EOF while parsing a value", tracker.here));
  }
  return std::move(*builder.root());
}

}  // namespace vumo::json
