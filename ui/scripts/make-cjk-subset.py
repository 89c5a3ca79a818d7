#!/usr/bin/python3
"""Builds the CJK subset face from Debian's Noto Sans CJK collection.

The interface shows the native names of Chinese, Japanese and Korean (and a
few other short texts) in every interface language. Rather than depending on
whatever CJK font the desktop has, the main window ships a tiny WOFF2 subset
holding exactly the characters of those texts.

Usage: make-cjk-subset.py SOURCE.ttc OUTPUT.woff2
"""
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection

# The ideographic full stop, the full-width brackets and question mark, and
# the Han, kana and Hangul characters of the language names and script labels.
CHARACTERS = (
    "。いかがきげしすでにのまるをアイクザッデビプモュレンー一三上中人仕以们体"
    "個們做共別到区區华原可台吗和哋唔啲嗎嘅国國型変多天字完审審少想我把改政文"
    "日时明時更本欲民港湾灣点特的简簡粤粵繁聽能華行計設評語计设评语間间香體點"
    "간구국금길까내대더디로를리마만무번별뷰세수시안어옮요을이인일있자정조중체콩"
    "특필한할해행홍（）？"
)

FAMILY = "Noto Sans CJK SC"


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, output = sys.argv[1], sys.argv[2]
    collection = TTCollection(source)
    fonts = [f for f in collection.fonts if f["name"].getDebugName(1) == FAMILY]
    if not fonts:
        print(f"make-cjk-subset: {source} holds no '{FAMILY}' face", file=sys.stderr)
        return 1
    font = fonts[0]

    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.hinting = False
    options.desubroutinize = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=[ord(c) for c in CHARACTERS])
    subsetter.subset(font)

    missing = [c for c in CHARACTERS if ord(c) not in font.getBestCmap()]
    if missing:
        print(f"make-cjk-subset: the face lacks {''.join(missing)}", file=sys.stderr)
        return 1
    font.flavor = "woff2"
    font.save(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
