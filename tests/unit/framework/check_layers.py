#!/usr/bin/env python3
"""Checks the framework's folders: each includes only folders below it, and none holds
more than 30 % of the product's C++ lines (so no folder grows back into a crowded room)."""
import pathlib
import re
import sys

# Lowest first: a folder may include itself and those before it, never one after it.
ORDER = ["rtl", "observe", "ui", "data", "client", "net", "sessions", "http", "app"]
MAX_SHARE = 0.30
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/[^"]+"', re.M)


def main(root: pathlib.Path) -> int:
    framework = root / "framework"
    faults = []
    lines = {}
    for folder in sorted(p for p in framework.iterdir() if p.is_dir()):
        if folder.name not in ORDER:
            faults.append(f"framework/{folder.name}: a folder with no place in the order")
            continue
        rank = ORDER.index(folder.name)
        lines[folder.name] = 0
        for source in sorted(folder.glob("*.[ch]*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            text = source.read_text()
            lines[folder.name] += text.count("\n")
            for target in INCLUDE.findall(text):
                if target in ORDER and ORDER.index(target) > rank:
                    faults.append(f"{source.relative_to(root)} includes {target}/, a higher folder")
    product = sum(lines.values())
    for folder in ("session", "server"):
        product += sum(p.read_text().count("\n") for p in (root / folder).glob("*.[ch]*"))
    for name, count in lines.items():
        if count > MAX_SHARE * product:
            faults.append(f"framework/{name}: {count} of {product} C++ lines, over {MAX_SHARE:.0%}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")))
