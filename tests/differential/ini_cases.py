"""Random settings files in the shapes users write by hand, and the odd shapes they write by accident.

Every file comes from one integer seed, so a failing case is rebuilt exactly from the seed alone.
The generator stays clear of the places where our reader deliberately differs from configparser:
no ']' inside or after a section name, only ASCII letters in keys (plus caseless Japanese), and
interpolations that expand to a few hundred characters at most.
"""

import random

# Indentation and trimming treat every white-space character alike, so the rarer ones are mixed in.
COMMON_BLANKS = [" ", " ", " ", "\t", "\u3000"]
OTHER_BLANKS = [
    "\xa0", "\u2002", "\u2003", "\u2009", "\u200a", "\u202f", "\u205f", "\u1680",
    "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\u2028", "\u2029",
]

SECTION_NAMES = [
    "SECTION1", "CH1", "CH2", "CH3", "CH4", "CH5", "CH6", "CH7", "CH8", "CH9", "CH10",
    "ch3", "Ch3", "default", "Default", "DEFAULT ", " DEFAULT", " CH1 ", "sec tion", "番組表", "録音\u3000設定",
    "a=b", "a:b", "x;y", "x#y", "100%", "%(a)s", "[inner", "tab\tinside",
]
# Suffixes after the closing bracket that the reader must ignore; none holds a ']'.
HEADER_TAILS = ["", "", "", " ; note", " # note", "trailing text", "\t", " [x", "=5", ": 6", "\u3000余白"]

KEYS = [
    "channel", "back_color", "stime", "dulation", "file_name", "week_table", "week_comment",
    "ffmpegdir", "data4", "streamurl", "a", "b", "c", "k1", "key with space", "x.y", "dash-key",
    "under_score", "名前", "キー",
]

WORDS = [
    "NHK", "ラジオ第1", "午前6時の番組", "まいにちハングル講座", "background-color: #ffcc00; color: red;",
    "a;b", "x # y", "; not a comment", "# nor this", "C:\\ffmpeg\\bin\\ffmpeg.exe",
    '"C:\\Program Files\\ffmpeg.exe" -y', "/home/user/録音/", "07:30", "6:05:00", "45", "１２３",
    "a=b", "k: v", "= leading", ": colon", "[bracket]", "🎵", "tab\tinside", "中\u3000間", "zero\u200bwidth",
    "bom\ufeffinside", "\uffff", "\U0010ffff", "bell\x07", "quote\"and\\back", "é", "Ａｂｃ",
]
PERCENT_PIECES = ["%%", "100%%", "http://example.com/live%%20radio", "%%(not)s", "%%%%"]
BAD_PERCENT = ["%", "%d", "%1", "50% off", "%(", "%(a)", "%(a)d", "%()s", "% (a)s", "%(unclosed"]
MISSING_NAMES = ["missing", "nowhere", "Absent Key"]


# Shapes worth pinning down one by one, next to the random files.
HAND_WRITTEN = [
    b"[a]\nk = v\n  [b]\nx=1\n",
    b"[a]\n  k = v\n [b]\nx=1\n",
    b"[a]\nk=\n\n\n",
    b"[a]\nk=\n \n  x\n",
    b"[a]\nk = 1\n\tk2 = 2\n",
    b"[a]\n\tk = 1\n k2 = 2\n",
    b"[a]\n\xe3\x80\x80k = 1\n k2 = 2\n",
    b"[a]\nk = %(K)s\n",
    b"[a]\nk = %( j )s\nj=1\n",
    b"[a]\nk = %(j)s\nj=%(k)s\n",
    b"[a]\nk = %%(j)s\n",
    b"[a]\nk = %\n",
    b"[a]\nk = %(j)\nj=1\n",
    b"[a]\nk = %(j)ss\nj=1\n",
    b"[a]\nk = %(j)s\nj=%%\n",
    b"[a]\nk=%(j)s%(j)s\nj=%(i)s%(i)s\ni=x\n",
    b"[a]\nk=%(J)s\nj=\n  multi\n  line\n",
    b"[a]\n%(x)s=1\nk=%(%(x)s)s\n",
    b"[a]\nk=%(k%)s\n",
    b"[DEFAULT]\nk=1\n[DEFAULT]\nK=2\n[a]\n",
    b"[DEFAULT]\nk=1\n[a]\nk=%(k)s\n",
    b"[a]\nk=1\n[DEFAULT]\nj=%(k)s\n",
    b"[DEFAULT]\n[DEFAULT]\n[a]\n",
    b"[a]\n[a ]\n",
    b"[a\n",
    b"[]\n",
    b"[a]\n[]=x\n",
    b"[a]\n[b=c\n",
    b"\t[a]\nk=1\n",
    b"  \n\t# c\n[a]\n",
    b"\xef\xbb\xbf\xef\xbb\xbf[a]\n",
    b"[a]\n\xef\xbb\xbfk=1\n",
    b"[a]\nk=1\r\r\n  x\r\n",
    b"[a]\x0bk=1\n",
    b"[a]\x1ck=1\n",
    b"[a]\x85k=1\n",
    b"[a]\xe2\x80\xa8k=1\n",
    b"[a]\nk=1\x00\n",
    b"[a\x00]\nk=1\n",
    b"[a]\nk\x00=1\n",
    b"[a]\n#k=1\n;j=2\n k=3\n",
    b"[a]\nk=1\n  #c\n  x\n",
    b"[a]\nk:1=2\n",
    b"[a]\nk 1 = 2\n",
    b"[a]\n=\n",
    b"[a]\n k\n",
    b"[a]\nk=v\n#c\n\n  x\n",
    b"[a]\nk=v\n \xe3\x80\x80\n  x\n",
    b"[a]\r\nk=v\r\n\r\n\r\n",
    b"[a]\n\xed\x9f\xbf=1\n",
    b"[a]\nk=\xef\xbf\xbe\xc2\x80\xf0\x90\x80\x80\n",
    b"[a]\nk=1\n\xc3",
    b"[a]\nk=1\n\r",
    b"",
    b"\r",
    b"\xef\xbb\xbf",
    b"[a]",
]


class Case:
    """One generated file: its bytes, and the shapes it was meant to exercise (for the failure report)."""

    def __init__(self, label, data, features):
        self.label = label
        self.data = data
        self.features = features


FEATURE_ODDS = {
    "bom": 0.3,
    "mixed_line_ends": 0.3,
    "unicode_blanks": 0.35,
    "continuation": 0.6,
    "comments": 0.5,
    "defaults": 0.5,
    "chain": 0.3,
    "percent": 0.5,
    "bad_percent": 0.15,
    "cycle": 0.08,
    "japanese": 0.5,
    "preamble": 0.3,
    "odd_lines": 0.08,
    "error": 0.12,
    "invalid_utf8": 0.05,
    "no_final_line_end": 0.3,
}
FEATURES = list(FEATURE_ODDS)

ERRORS = [
    "duplicate_section", "duplicate_key", "duplicate_key_case", "duplicate_default_key",
    "no_delimiter", "empty_key", "key_before_section", "text_before_section", "empty_header",
    "unclosed_header",
]
# Lines that configparser reads in a way one might not expect; each must read the same here.
ODD_LINES = ["[unclosed = 1", "[]=x", "[] : y", "  [indented]", "=", ":", "[", "k==v", "k:=v", "k=:v"]

BAD_UTF8 = [b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80", b"\xe3\x80", b"\x80", b"\xf8\x88\x80\x80\x80"]
BAD_UTF8_MARK = "\ue000"


def generate(seed):
    """The file for one seed. Each seed forces one feature on, so every feature is seen often."""
    rng = random.Random(seed)
    forced = FEATURES[seed % len(FEATURES)]
    features = {name for name, odds in FEATURE_ODDS.items() if name == forced or rng.random() < odds}
    writer = _Writer(rng, features)
    return Case("seed %d" % seed, writer.write(), sorted(features))


class _Writer:
    def __init__(self, rng, features):
        self.rng = rng
        self.f = features
        self.lines = []
        self.error = rng.choice(ERRORS) if "error" in features else None

    # ---- small pieces

    def blank(self):
        if "unicode_blanks" in self.f and self.rng.random() < 0.4:
            return self.rng.choice(OTHER_BLANKS)
        return self.rng.choice(COMMON_BLANKS)

    def blanks(self, low, high):
        return "".join(self.blank() for _ in range(self.rng.randint(low, high)))

    def mixed_case(self, text):
        roll = self.rng.random()
        if roll < 0.6:
            return text
        if roll < 0.75:
            return text.upper()
        return "".join(ch.upper() if self.rng.random() < 0.5 else ch for ch in text)

    def word(self):
        pool = WORDS if "japanese" in self.f else [w for w in WORDS if w.isascii()]
        return self.rng.choice(pool)

    def comment(self, indent):
        text = self.rng.choice(["# コメント", "; note = 1", "#", ";", "# key = value", "; [CH1]", "#%(bad"])
        return indent + text

    # ---- values

    def value_pieces(self):
        """Pieces of one value line: words, and with the percent features, escapes."""
        pieces = [self.word() for _ in range(self.rng.randint(0, 3))]
        if "percent" in self.f and self.rng.random() < 0.5:
            pieces.insert(self.rng.randint(0, len(pieces)), self.rng.choice(PERCENT_PIECES))
        if "bad_percent" in self.f and self.rng.random() < 0.2:
            pieces.insert(self.rng.randint(0, len(pieces)), self.rng.choice(BAD_PERCENT))
        return pieces

    def reference(self, refs):
        name = self.rng.choice(refs) if self.rng.random() < 0.85 else self.rng.choice(MISSING_NAMES)
        return "%(" + self.mixed_case(name) + ")s"

    def join_pieces(self, pieces):
        out = ""
        for piece in pieces:
            if out:
                out += self.rng.choice(["", " ", " ", "\t", "\u3000"])
            out += piece
        return out

    # ---- entries

    def entry(self, indent_width, key, first_line, more_lines):
        """A key line, then its continuation lines, with blank and comment lines among them."""
        indent = self.indent(indent_width)
        delimiter = self.rng.choice(["=", "=", ":", ":"])
        key_text = self.mixed_case(key)
        line = indent + key_text + self.blanks(0, 2) + delimiter
        if first_line:
            line += self.blanks(0, 2) + first_line
        elif self.rng.random() < 0.3:
            line += self.blanks(1, 2)
        line += self.blanks(0, 1) if self.rng.random() < 0.3 else ""
        self.lines.append(line)
        for text in more_lines:
            if "comments" in self.f and self.rng.random() < 0.25:
                self.lines.append(self.comment(self.indent(self.rng.randint(0, indent_width + 3))))
            if self.rng.random() < 0.2:
                self.lines.append(self.blanks(0, 3))
            depth = indent_width + self.rng.randint(1, 4)
            self.lines.append(self.indent(depth) + text + (self.blanks(1, 2) if self.rng.random() < 0.3 else ""))
        for _ in range(self.rng.choice([0, 0, 1, 2]) if more_lines else 0):
            self.lines.append(self.blanks(0, 4))

    def indent(self, width):
        return "".join(self.blank() for _ in range(width))

    def value_lines(self, refs):
        """The first line and the continuation lines of one value. At most one reference per value keeps
        every expansion linear in the length of the chain it follows."""
        lines = [self.value_pieces() if self.rng.random() < 0.85 else []]
        if "continuation" in self.f and self.rng.random() < 0.5:
            lines += [self.value_pieces() for _ in range(self.rng.randint(1, 4))]
        if refs and self.rng.random() < 0.6:
            pieces = self.rng.choice(lines)
            pieces.insert(self.rng.randint(0, len(pieces)), self.reference(refs))
        texts = [self.join_pieces(pieces) for pieces in lines]
        more = []
        for text in texts[1:]:
            # A piece that starts like a comment would be one; comment lines are covered on their own.
            if not text or text[0] in "#;":
                text = ("続き" if "japanese" in self.f else "more") + text
            more.append(text)
        return texts[0], more

    # ---- the file

    def plan(self):
        """Section names with their keys, so values can refer to keys before they are written."""
        rng = self.rng
        pool = [n for n in SECTION_NAMES if n.isascii() or "japanese" in self.f]
        names = rng.sample(pool, rng.randint(1, 4))
        sections = []
        for name in names:
            keys = rng.sample(KEYS, rng.randint(0, 6))
            if "japanese" not in self.f:
                keys = [k for k in keys if k.isascii()]
            sections.append([name, keys])
        default_keys = []
        if "defaults" in self.f:
            default_keys = [k for k in rng.sample(KEYS, rng.randint(1, 5)) if k.isascii() or "japanese" in self.f]
            blocks = rng.randint(1, 3)
            for block in range(blocks):
                part = default_keys[block::blocks]
                sections.insert(rng.randint(0, len(sections)), ["DEFAULT", part])
        return sections, default_keys

    def chain(self, sections):
        """Keys that refer to each other one after another, spread over DEFAULT and one section."""
        depth = self.rng.choice([2, 9, 10, 11, 12])
        keys = ["lvl%d" % i for i in range(depth)]
        target = self.rng.choice([s for s in sections if s[0] != "DEFAULT"] or sections)
        default = next((s for s in sections if s[0] == "DEFAULT"), None)
        values = {}
        for i, key in enumerate(keys):
            values[key] = "L%d-%%(%s)s" % (i, self.mixed_case(keys[i + 1])) if i + 1 < len(keys) else "end"
        if self.rng.random() < 0.5:
            values[keys[-1]] = "end%%"
        for key in keys:
            holder = default if default is not None and self.rng.random() < 0.5 else target
            holder[1].append(key)
        return values

    def cycle_values(self, sections):
        target = self.rng.choice(sections)
        target[1] += ["loop1", "loop2"]
        return {"loop1": "x%(loop2)s", "loop2": "y%(LOOP1)s"}

    def write(self):
        rng = self.rng
        sections, default_keys = self.plan()
        fixed = {}
        if "chain" in self.f:
            fixed.update(self.chain(sections))
        if "cycle" in self.f:
            fixed.update(self.cycle_values(sections))

        if "preamble" in self.f:
            for _ in range(rng.randint(1, 3)):
                self.lines.append(rng.choice([self.blanks(0, 3), self.comment(self.blanks(0, 2))]))
        if self.error == "key_before_section":
            self.lines.append("orphan = 1")
        if self.error == "text_before_section":
            self.lines.append(self.blanks(1, 2) + "stray text")

        seen_sections = []
        for index, (name, keys) in enumerate(sections):
            self.section(name, keys, default_keys, fixed, index == len(sections) - 1)
            seen_sections.append(name)

        if self.error == "duplicate_section":
            named = [n for n in seen_sections if n != "DEFAULT"]
            if named:
                self.lines.append("[%s]" % rng.choice(named))
                self.lines.append("again = 1")
        if self.error == "duplicate_default_key" and default_keys:
            self.lines.append("[DEFAULT]")
            self.lines.append(self.mixed_case(rng.choice(default_keys)) + " = again")
        if self.error == "empty_header":
            self.lines.append("[]")
        if self.error == "unclosed_header":
            self.lines.append("[CH1")
        return self.encode()

    def section(self, name, keys, default_keys, fixed, last):
        rng = self.rng
        header_indent = self.indent(1) if rng.random() < 0.1 else ""
        self.lines.append(header_indent + "[" + name + "]" + rng.choice(HEADER_TAILS))
        width = rng.choice([0, 0, 0, 1, 2])
        refs = [k for k in keys + default_keys if k not in fixed]
        if "comments" in self.f and rng.random() < 0.4:
            self.lines.append(self.comment(self.indent(width)))
        for key in keys:
            if key in fixed:
                self.entry(width, key, fixed[key], [])
            else:
                first, more = self.value_lines(refs if "percent" in self.f else [])
                self.entry(width, key, first, more)
            if "odd_lines" in self.f and rng.random() < 0.2:
                self.lines.append(rng.choice(ODD_LINES))
        if keys and name != "DEFAULT" and self.error in ("duplicate_key", "duplicate_key_case") and last:
            again = rng.choice(keys)
            again = again.upper() if self.error == "duplicate_key_case" else again
            self.lines.append(self.indent(width) + again + " = twice")
        if keys and self.error == "no_delimiter" and last:
            self.lines.append(self.indent(width) + "no delimiter here")
        if self.error == "empty_key" and last:
            self.lines.append(self.indent(width) + rng.choice(["= value", " : value", "\u3000= x"]))
        for _ in range(rng.choice([0, 1, 1, 2])):
            self.lines.append(self.blanks(0, 2))

    def encode(self):
        rng = self.rng
        if "invalid_utf8" in self.f:
            at = rng.randint(0, len(self.lines))
            self.lines.insert(at, rng.choice(["# bad " + BAD_UTF8_MARK, "x = " + BAD_UTF8_MARK, BAD_UTF8_MARK]))
        mode = "mixed" if "mixed_line_ends" in self.f else rng.choice(["\n", "\n", "\r\n", "\r"])
        text = ""
        for index, line in enumerate(self.lines):
            text += line
            if index + 1 < len(self.lines) or "no_final_line_end" not in self.f:
                text += rng.choice(["\n", "\r\n", "\r"]) if mode == "mixed" else mode
        data = text.encode("utf-8")
        if "invalid_utf8" in self.f:
            data = data.replace(BAD_UTF8_MARK.encode("utf-8"), rng.choice(BAD_UTF8))
        if "bom" in self.f:
            data = b"\xef\xbb\xbf" + data
        return data
