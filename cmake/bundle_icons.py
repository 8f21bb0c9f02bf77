"""Writes the page's icons.js: Lucide's own code for turning placeholders into
icons, with only the icons the page names.

    python3 bundle_icons.py LUCIDE_PACKAGE TARGET PAGE_FILE...

The whole browser build is 0.5 MB of which the page uses a few dozen icons;
fetched through the page's scheme and parsed on every start it held the
first paint back by about 0.2 s. The page names its icons as quoted words
(data-lucide="x", iconHtml("folder"), ["rotate-ccw", …]); every quoted word
of the page's files that is an icon's name or alias is kept, so a word that
names an icon by chance costs a few hundred bytes, never a missing icon. A
data-lucide or iconHtml name that is no icon fails the build.

The result keeps the browser build's interface, window.lucide.createIcons
({ root }) with every kept icon as its default.
"""

import json
import pathlib
import re
import sys

# Lucide's runtime, in the order its modules import each other.
RUNTIME = [
    "defaultAttributes.mjs",
    "createElement.mjs",
    "shared/src/utils/hasA11yProp.mjs",
    "shared/src/utils/toCamelCase.mjs",
    "shared/src/utils/toPascalCase.mjs",
    "shared/src/utils/mergeClasses.mjs",
    "replaceElement.mjs",
    "lucide.mjs",
]

QUOTED = re.compile(r"""["'`]([a-z][a-z0-9]*(?:-[a-z0-9]+)*)["'`]""")
NAMED = re.compile(r"""(?:data-lucide=|iconHtml\()\s*["'`]([^"'`$]+)["'`]""")
ALIASES = re.compile(r"export \{ ([^}]*) \} from '\./icons/([a-z0-9-]+)\.mjs';")


def pascal(name):
    """Lucide's toPascalCase, for the names the page uses."""
    out, upper = "", False
    for ch in name:
        if ch in "-_" or ch <= " ":
            upper = bool(out)
            continue
        out += ch.lower() if not out else (ch.upper() if upper else ch)
        upper = False
    return out[:1].upper() + out[1:]


def body(path):
    """A module's code without its imports, exports, licence and source map."""
    text = path.read_text(encoding="utf-8")
    text = re.sub(r"^/\*\*\n \* @license.*?\*/\n", "", text, flags=re.S)
    lines = [line for line in text.splitlines()
             if not line.startswith(("import ", "export ", "//# sourceMappingURL"))]
    return "\n".join(lines).strip()


def main():
    package, target, page_files = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3:]
    esm = package / "dist" / "esm"
    version = json.loads((package / "package.json").read_text(encoding="utf-8"))["version"]
    files = {}  # PascalCase name or alias → the icon's module
    for names, stem in ALIASES.findall((esm / "iconsAndAliases.mjs").read_text(encoding="utf-8")):
        for alias in re.findall(r"default as (\w+)", names):
            files[alias] = stem

    wanted, named = set(), set()
    for page_file in page_files:
        text = pathlib.Path(page_file).read_text(encoding="utf-8")
        wanted.update(word for word in QUOTED.findall(text) if pascal(word) in files)
        named.update(NAMED.findall(text))
    missing = sorted(name for name in named if pascal(name) not in files)
    if missing:
        sys.exit(f"bundle_icons.py: the page names icons Lucide {version} does not have: {', '.join(missing)}")

    parts = [f"/**\n * @license lucide v{version} - ISC\n *\n * This source code is licensed under the ISC "
             "license.\n * See the LICENSE file in the root directory of this source tree.\n *\n"
             f" * Lucide's runtime with the {len(wanted)} icons the page names.\n */",
             "(function () {", '"use strict";']
    parts += [body(esm / module) for module in RUNTIME]
    parts.append("const iconsAndAliases = {};")
    for name in sorted(wanted):
        icon = body(esm / "icons" / f"{files[pascal(name)]}.mjs")
        constant = re.match(r"const (\w+) = ", icon).group(1)
        parts.append(f"{{\n{icon}\niconsAndAliases[{json.dumps(pascal(name))}] = {constant};\n}}")
    parts.append("window.lucide = Object.freeze({\n"
                 "  createIcons: (options = {}) => createIcons({ icons: iconsAndAliases, ...options }),\n"
                 "  createElement,\n"
                 "  icons: Object.freeze(iconsAndAliases),\n"
                 "});")
    parts.append("})();\n")
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text("\n".join(parts), encoding="utf-8")


if __name__ == "__main__":
    main()
