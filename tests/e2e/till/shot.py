#!/usr/bin/python3
"""shot.py PNG: exits 0 when the page's colour covers the whole picture below its top bar (the
window's menu bar), from the first column to the last and down to the last row; otherwise prints
what it found and exits 1."""
import sys

from PIL import Image

PAGE = (30, 140, 90)
TOP_BAR = 48  # the menu bar and its border are above this row


def near(a, b):
    return all(abs(x - y) <= 8 for x, y in zip(a, b))


def main():
    im = Image.open(sys.argv[1]).convert("RGB")
    w, h = im.size
    rows = range(TOP_BAR, h, max(1, (h - TOP_BAR) // 24))
    cols = list(range(0, w, max(1, w // 32))) + [w - 1]
    wrong = [(x, y, im.getpixel((x, y))) for y in list(rows) + [h - 1] for x in cols
             if not near(im.getpixel((x, y)), PAGE)]
    if wrong:
        right = max((x for x in range(w) if near(im.getpixel((x, h // 2)), PAGE)), default=-1)
        print(f"{sys.argv[1]}: {w}x{h}: {len(wrong)} points are not the page's colour, e.g. "
              f"{wrong[:3]}; the page ends at column {right + 1} of the middle row")
        return 1
    print(f"{sys.argv[1]}: {w}x{h}: the page covers it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
