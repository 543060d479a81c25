#!/usr/bin/env python3
"""Writes the JSON text on standard input in the server's own text form, the bytes a product
signs: keys sorted byte by byte, one member or element a line, indented by tabs, " : " after
each key, and an object or array that is not empty opened on a line of its own after its key.

Usage: printf '%s' "$PAYLOAD" | scripts/payload-text.py
"""

import json
import sys


def quoted(text):
    out = ['"']
    for c in text:
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif c in "\b\f\n\r\t":
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[c])
        elif ord(c) < 0x20:
            out.append("\\u%04X" % ord(c))
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def text_of(value, depth):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return "%.17g" % value
    if isinstance(value, str):
        return quoted(value)
    if not value:
        return "{}" if isinstance(value, dict) else "[]"
    tabs = "\t" * (depth + 1)
    lines = []
    if isinstance(value, dict):
        for key in sorted(value, key=lambda k: k.encode("utf-8")):
            member = value[key]
            opens = isinstance(member, (dict, list)) and member
            lines.append(tabs + quoted(key) + " : " + ("\n" + tabs if opens else "") + text_of(member, depth + 1))
        return "{\n" + ",\n".join(lines) + "\n" + "\t" * depth + "}"
    for element in value:
        lines.append(tabs + text_of(element, depth + 1))
    return "[\n" + ",\n".join(lines) + "\n" + "\t" * depth + "]"


def main():
    sys.stdout.write(text_of(json.load(sys.stdin), 0))


if __name__ == "__main__":
    main()
