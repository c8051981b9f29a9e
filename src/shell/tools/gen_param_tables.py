#!/usr/bin/env python3
"""Writes ParamMapTable.cpp, the row table of the parameter catalogue.

The rows are read mechanically from the catalogue document (Markdown), which
lists them as `<id> `NAME`` items:

  * the audio rows follow the paragraph "The audio rows as parameter id and name";
  * the voice rows follow the paragraph that begins "Source 1 (voice):", which
    also gives the id ranges they occupy;
  * the speech rows are named in the paragraph "Source 2 (speech):" as voice id
    ranges plus one row of their own;
  * the summary table gives the row counts per source, the sentence "id N `X`
    stands twice" the one repeated audio row, and "the last one added: ..." the
    row each source adds last.

Every count and range the document states is checked against the parsed rows;
any mismatch stops the generator without writing anything.

Usage: gen_param_tables.py CATALOGUE.md [OUTPUT.cpp]
       (OUTPUT defaults to ../ParamMapTable.cpp next to this script)

Only the Python 3 standard library is used. The build does not run this script;
its output is committed.
"""

import os
import re
import sys

ROW = re.compile(r"(\d+) `([A-Z][A-Z0-9_]*)`")
SOURCES = {"audio": 0, "voice": 1, "speech": 2}


class CatalogueError(Exception):
    pass


def paragraphs(text):
    return [p.strip() for p in re.split(r"\n\s*\n", text) if p.strip()]


def find_paragraph(paras, predicate, what):
    hits = [i for i, p in enumerate(paras) if predicate(p)]
    if len(hits) != 1:
        raise CatalogueError(f"expected exactly one paragraph for {what}, found {len(hits)}")
    return hits[0]


def parse_rows(paragraph, what):
    rows = [(int(i), n) for i, n in ROW.findall(paragraph)]
    if not rows:
        raise CatalogueError(f"no rows found for {what}")
    return rows


def parse_ranges(text):
    """'1000-1010, 1012, 1021-1035' -> sorted list of ids."""
    ids = []
    for item in re.findall(r"\d+(?:-\d+)?", text):
        if "-" in item:
            lo, hi = (int(x) for x in item.split("-"))
            if hi < lo:
                raise CatalogueError(f"bad range {item}")
            ids.extend(range(lo, hi + 1))
        else:
            ids.append(int(item))
    return ids


def check_ascending(rows, what):
    ids = [i for i, _ in rows]
    if ids != sorted(set(ids)):
        raise CatalogueError(f"{what} rows are not in strictly ascending id order")


def read_catalogue(text):
    paras = paragraphs(text)

    # Summary table: | 0 audio | 774 | 773 (...) | 0..2409 | ... |
    counts = {}
    for src, rows, distinct in re.findall(r"^\|\s*\d\s+(audio|voice|speech)\s*\|\s*(\d+)\s*\|\s*(\d+)",
                                          text, re.M):
        counts[src] = (int(rows), int(distinct))
    if set(counts) != set(SOURCES):
        raise CatalogueError(f"row counts found for {sorted(counts)} only")

    twice = re.findall(r"id (\d+) `([A-Z0-9_]+)` stands twice", text)
    if len(twice) != 1:
        raise CatalogueError("the repeated audio row is not stated exactly once")
    repeated = (int(twice[0][0]), twice[0][1])

    last = re.search(r"the last one added: audio (\d+) `(\w+)`, voice (\d+) `(\w+)`, "
                     r"speech (\d+) `(\w+)`", text)
    if not last:
        raise CatalogueError("the last row added per source is not stated")
    last_added = {
        "audio": (int(last.group(1)), last.group(2)),
        "voice": (int(last.group(3)), last.group(4)),
        "speech": (int(last.group(5)), last.group(6)),
    }

    # Audio rows: the paragraph after the one that introduces them.
    i = find_paragraph(paras, lambda p: p.startswith("The audio rows as parameter id and name"),
                       "the audio rows")
    audio = parse_rows(paras[i + 1], "audio")
    check_ascending(audio, "audio")

    # Voice rows, with the id ranges the introducing paragraph states.
    i = find_paragraph(paras, lambda p: p.startswith("Source 1 (voice):"), "the voice rows")
    occupying = re.search(r"occupying the ids (.*?)\. Every voice row", paras[i], re.S)
    if not occupying:
        raise CatalogueError("the voice id ranges are not stated")
    voice_ids = parse_ranges(occupying.group(1))
    voice = parse_rows(paras[i + 1], "voice")
    check_ascending(voice, "voice")
    if [v for v, _ in voice] != voice_ids:
        raise CatalogueError("the voice rows do not occupy the stated id ranges")
    prefix = re.search(r"\((\d+) names begin `QVAP_`, (\d+) begin `QVP_`\)", paras[i])
    if not prefix:
        raise CatalogueError("the voice name prefixes are not stated")
    n_qvap = sum(1 for _, n in voice if n.startswith("QVAP_"))
    n_qvp = sum(1 for _, n in voice if n.startswith("QVP_"))
    if (n_qvap, n_qvp) != (int(prefix.group(1)), int(prefix.group(2))):
        raise CatalogueError(f"voice prefixes {n_qvap}/{n_qvp} differ from the stated counts")

    # Speech rows: voice rows by id range, plus the row only speech has.
    i = find_paragraph(paras, lambda p: p.startswith("Source 2 (speech):"), "the speech rows")
    shared = re.search(r"namely the ids (.*?);", paras[i], re.S)
    own = re.search(r"the remaining row is (\d+) `([A-Z0-9_]+)`", paras[i])
    if not shared or not own:
        raise CatalogueError("the speech rows are not stated as expected")
    voice_names = dict(voice)
    speech = []
    for sid in parse_ranges(shared.group(1)):
        if sid not in voice_names:
            raise CatalogueError(f"speech id {sid} has no voice row")
        speech.append((sid, voice_names[sid]))
    speech.append((int(own.group(1)), own.group(2)))
    speech.sort()
    check_ascending(speech, "speech")

    rows = {"audio": audio, "voice": voice, "speech": speech}

    # The repeated audio row stands in the list once; the table holds it twice.
    if repeated not in audio:
        raise CatalogueError(f"repeated row {repeated} is not an audio row")
    pos = audio.index(repeated)
    audio.insert(pos + 1, repeated)

    # Each source adds one stated row last.
    for src, row in last_added.items():
        lst = rows[src]
        if row not in lst:
            raise CatalogueError(f"last-added row {row} is not a {src} row")
        lst.remove(row)
        lst.append(row)

    for src, lst in rows.items():
        distinct = len({i for i, _ in lst})
        if (len(lst), distinct) != counts[src]:
            raise CatalogueError(f"{src}: {len(lst)} rows / {distinct} ids, stated {counts[src]}")
        names_by_id = {}
        for rid, name in lst:
            if names_by_id.setdefault(rid, name) != name:
                raise CatalogueError(f"{src} id {rid} carries two names")
    if not all(n.startswith("QAAP_") for _, n in audio):
        raise CatalogueError("an audio name does not begin QAAP_")
    return rows


HEADER = """\
// Generated by tools/gen_param_tables.py from the catalogue rows; do not edit.
// Regenerate with: python3 tools/gen_param_tables.py CATALOGUE.md ParamMapTable.cpp
//
// Rows of each source in the order the catalogue adds them: ascending id, the
// repeated audio row twice, and each source's last-added row at its end (that
// row is the one the XML index -1 ends up pointing to).
// {counts}

#include "ParamMapTable.h"

const CParamTableRow g_ParamMapTable[] = {{
"""

FOOTER = """\
}};

const std::size_t g_ParamMapTableSize = sizeof g_ParamMapTable / sizeof g_ParamMapTable[0];
static_assert(sizeof g_ParamMapTable / sizeof g_ParamMapTable[0] == {total});
"""


def render(rows):
    counts = ", ".join(f"{src} {len(rows[src])} rows" for src in SOURCES)
    out = [HEADER.format(counts=counts)]
    for src, code in SOURCES.items():
        out.append(f"    // {src}\n")
        for rid, name in rows[src]:
            out.append(f'    {{{code}, {rid}u, "{name}"}},\n')
    out.append(FOOTER.format(total=sum(len(r) for r in rows.values())))
    return "".join(out)


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    output = argv[2] if len(argv) == 3 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), os.pardir, "ParamMapTable.cpp")
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        rows = read_catalogue(text)
    except CatalogueError as e:
        sys.stderr.write(f"gen_param_tables: {e}\n")
        return 1
    with open(output, "w", encoding="utf-8") as f:
        f.write(render(rows))
    print(f"wrote {os.path.normpath(output)}: " +
          ", ".join(f"{src} {len(rows[src])}" for src in SOURCES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
