#include "platform/input/xkb_layout.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <ranges>


namespace vumo::platform::x11 {

namespace {

bool is_keypad(KeySym sym) { return sym >= XK_KP_Space && sym <= XK_KP_Equal; }

// The character a keysym types; 0 for keysyms that type none (dead keys,
// function keys) and for control characters.
char32_t character_of(KeySym sym) {
  const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
  return c < 0x20 || c == 0x7f ? 0 : c;
}

}  // namespace

std::unique_ptr<ActiveLayout> ActiveLayout::read(Display* display) {
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return nullptr;
  XkbDescPtr desc =
      XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbExplicitComponentsMask, XkbUseCoreKbd);
  if (!desc) return nullptr;
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
    XkbFreeKeyboard(desc, 0, True);
    return nullptr;
  }
  // The locked group and modifiers: a latched one (sticky keys) goes with
  // the first key, and no key is held while Vumo types.
  return std::unique_ptr<ActiveLayout>(new ActiveLayout(desc, state.locked_group, state.locked_mods));
}

ActiveLayout::ActiveLayout(XkbDescPtr desc, int group, unsigned locked_mods)
    : desc_(desc), group_(group), locked_mods_(locked_mods) {
  find_level_modifiers();
}

ActiveLayout::~ActiveLayout() { XkbFreeKeyboard(desc_, 0, True); }

int ActiveLayout::min_keycode() const { return desc_->min_key_code; }
int ActiveLayout::max_keycode() const { return desc_->max_key_code; }

// The group of key `code` that the active group selects, by XKB's rule for
// keys with fewer groups (wrap, clamp or redirect); -1 for a key without any.
int ActiveLayout::group_of(KeyCode code) const {
  const int groups = XkbKeyNumGroups(desc_, code);
  if (groups == 0) return -1;
  if (group_ < groups) return group_;
  const unsigned info = XkbKeyGroupInfo(desc_, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return groups - 1;
    case XkbRedirectIntoRange: {
      const int redirect = XkbOutOfRangeGroupNumber(info);
      return redirect < groups ? redirect : 0;
    }
    default: return group_ % groups;
  }
}

// The symbol a window reads from `code` in `group` while the real
// modifiers `mods` (the locked ones among them) are down, after the
// client's Caps Lock conversion; NoSymbol where that conversion would
// change a cased symbol (toolkits differ on some cases: such a key is not
// used).
KeySym ActiveLayout::read_symbol(KeyCode code, int group, unsigned mods) const {
  const XkbKeyTypePtr type = XkbKeyKeyType(desc_, code, group);
  const unsigned used = mods & type->mods.mask;
  int level = 0;
  unsigned preserved = 0;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    if (!entry.active || entry.mods.mask != used) continue;
    level = entry.level;
    if (type->preserve) preserved = type->preserve[i].mask;
    break;
  }
  if (level >= XkbKeyGroupsWidth(desc_, code)) return NoSymbol;
  const KeySym sym = XkbKeySymEntry(desc_, code, level, group);
  const unsigned consumed = type->mods.mask & ~preserved;
  if ((mods & LockMask) && !(consumed & LockMask)) {
    KeySym lower = 0, upper = 0;
    XConvertCase(sym, &lower, &upper);
    if (sym != upper) return NoSymbol;
  }
  return sym;
}

// The keys that hold the modifiers which select levels (Shift, the third
// and the fifth level shifts), and every set of them, fewest first.
void ActiveLayout::find_level_modifiers() {
  for (const KeySym sym : {KeySym(XK_Shift_L), KeySym(XK_Shift_R), KeySym(XK_ISO_Level3_Shift), KeySym(XK_ISO_Level5_Shift)}) {
    const auto code = key(sym);
    if (!code) continue;
    const unsigned mask = desc_->map->modmap ? desc_->map->modmap[*code] : 0;
    if (std::popcount(mask) != 1 || mask == LockMask) continue;
    if (std::ranges::any_of(level_modifiers_, [&](const auto& m) { return m.first == mask; })) continue;
    level_modifiers_.emplace_back(mask, *code);
  }
  for (unsigned subset = 0; subset < (1u << level_modifiers_.size()); ++subset) {
    unsigned mods = 0;
    for (std::size_t i = 0; i < level_modifiers_.size(); ++i)
      if (subset & (1u << i)) mods |= level_modifiers_[i].first;
    level_mod_sets_.push_back(mods);
  }
  std::ranges::stable_sort(level_mod_sets_, {}, [](unsigned m) { return std::popcount(m); });
}

void ActiveLayout::index_characters() {
  characters_.emplace();
  for (const unsigned mods : level_mod_sets_) {
    for (int k = min_keycode(); k <= max_keycode(); ++k) {
      const auto code = static_cast<KeyCode>(k);
      const int group = group_of(code);
      // A modifier key gives no character, whatever its symbols.
      if (group < 0 || ignored_[code] || (desc_->map->modmap && desc_->map->modmap[code])) continue;
      const KeySym sym = read_symbol(code, group, locked_mods_ | mods);
      if (sym == NoSymbol || is_keypad(sym)) continue;
      if (const char32_t c = character_of(sym)) characters_->try_emplace(c, Placement{code, mods});
    }
  }
}

std::optional<Placement> ActiveLayout::character_on(KeyCode code, char32_t c) const {
  const int group = group_of(code);
  if (group < 0) return std::nullopt;
  for (const unsigned mods : level_mod_sets_)
    if (character_of(read_symbol(code, group, locked_mods_ | mods)) == c) return Placement{code, mods};
  return std::nullopt;
}

std::optional<Placement> ActiveLayout::character(char32_t c) {
  if (!characters_) index_characters();
  const auto found = characters_->find(c);
  if (found == characters_->end() || ignored_[found->second.code]) return std::nullopt;
  return found->second;
}

std::optional<KeyCode> ActiveLayout::key(KeySym sym) const {
  for (int k = min_keycode(); k <= max_keycode(); ++k) {
    const auto code = static_cast<KeyCode>(k);
    const int group = group_of(code);
    if (group >= 0 && !ignored_[code] && read_symbol(code, group, locked_mods_) == sym) return code;
  }
  for (int k = min_keycode(); k <= max_keycode(); ++k) {
    const auto code = static_cast<KeyCode>(k);
    if (ignored_[code]) continue;
    for (int group = 0; group < XkbKeyNumGroups(desc_, code); ++group)
      if (XkbKeySymEntry(desc_, code, 0, group) == sym) return code;
  }
  return std::nullopt;
}

std::optional<KeyCode> ActiveLayout::modifier_key(unsigned mask) const {
  for (const auto& [mods, code] : level_modifiers_)
    if (mods == mask) return code;
  return std::nullopt;
}

bool ActiveLayout::unused(KeyCode code) const {
  const KeySym* syms = XkbKeySymsPtr(desc_, code);
  return std::all_of(syms, syms + XkbKeyNumSyms(desc_, code), [](KeySym s) { return s == NoSymbol; });
}

std::optional<SpareSymbols> ActiveLayout::spare_symbols(KeyCode code) const {
  if (XkbKeyNumGroups(desc_, code) != 1 || XkbKeyGroupsWidth(desc_, code) != 2) return std::nullopt;
  const KeySym* syms = XkbKeySymsPtr(desc_, code);
  return SpareSymbols{syms[0], syms[1]};
}

void ActiveLayout::ignore(KeyCode code) { ignored_[code] = true; }

bool ActiveLayout::same_key(const ActiveLayout& other, KeyCode code) const {
  const XkbDescPtr a = desc_, b = other.desc_;
  const int groups = XkbKeyNumGroups(a, code);
  if (groups != XkbKeyNumGroups(b, code) || XkbKeyGroupsWidth(a, code) != XkbKeyGroupsWidth(b, code)) return false;
  if ((a->map->modmap ? a->map->modmap[code] : 0) != (b->map->modmap ? b->map->modmap[code] : 0)) return false;
  for (int group = 0; group < groups; ++group) {
    const XkbKeyTypePtr ta = XkbKeyKeyType(a, code, group), tb = XkbKeyKeyType(b, code, group);
    if (ta->mods.mask != tb->mods.mask || ta->num_levels != tb->num_levels || ta->map_count != tb->map_count) return false;
  }
  const KeySym* sa = XkbKeySymsPtr(a, code);
  const KeySym* sb = XkbKeySymsPtr(b, code);
  return std::equal(sa, sa + XkbKeyNumSyms(a, code), sb);
}

}  // namespace vumo::platform::x11
