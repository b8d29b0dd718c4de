# Interop peer for the property-list tests: writes a fixed document with Python's plistlib, or
# checks that a document written by tovrax reads back in plistlib to the same values. Each form has
# its own document.
#   plistlib_interop.py binary|xml write OUT    |    plistlib_interop.py binary|xml check IN
import datetime
import plistlib
import sys


def binary_document():
    return {
        "ascii": "hello",
        "unicode": "h\u00e9llo \u4e16\u754c \U0001F600",
        "empty": "",
        "zero": 0,
        "small": 255,
        "medium": 65536,
        "negative": -42,
        "min": -(2**63),
        "max_signed": 2**63 - 1,
        "max_unsigned": 2**64 - 1,
        "real": 3.25,
        "tiny": -1e-300,
        "yes": True,
        "no": False,
        "data": bytes(range(20)),
        "date": datetime.datetime(2020, 2, 29, 12, 30, 45),
        "old_date": datetime.datetime(1990, 1, 1, 0, 0, 0),
        "uid": plistlib.UID(300),
        "list": [1, "two", [3.5, {"deep": True}]],
        "many": ["item %d" % i for i in range(300)],
        "dict": {"b": 1, "a": {"": "empty key"}},
    }


def xml_document():
    return {
        "markup": "a <b> & \"c\" 'd'",
        "white": "tab\there\nline\nend  ",  # plistlib turns \r into \n when writing
        "unicode": "h\u00e9llo \u4e16\u754c \U0001F600 \ue000",
        "empty": "",
        "zero": 0,
        "negative": -42,
        "min": -(2**63),
        "max_unsigned": 2**64 - 1,
        "real": 3.25,
        "tenth": 0.1,
        "big": 1e21,
        "tiny": -1e-300,
        "yes": True,
        "no": False,
        "data": bytes(range(200)),
        "nodata": b"",
        "date": datetime.datetime(2020, 2, 29, 12, 30, 45),
        "list": [1, "two", [3.5, {"deep": True}], [], {}],
        "dict": {"b": 1, "B": 2, "a": {"": "empty key"}},
    }


FORMS = {
    "binary": (plistlib.FMT_BINARY, binary_document),
    "xml": (plistlib.FMT_XML, xml_document),
}


def main():
    form, mode, path = sys.argv[1], sys.argv[2], sys.argv[3]
    fmt, expected = FORMS[form]
    if mode == "write":
        with open(path, "wb") as f:
            plistlib.dump(expected(), f, fmt=fmt, sort_keys=True)
        return 0
    with open(path, "rb") as f:
        got = plistlib.load(f)
    want = expected()
    if got != want:
        for k in sorted(set(want) | set(got)):
            if got.get(k) != want.get(k):
                print("mismatch at %r: got %r, want %r" % (k, got.get(k), want.get(k)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
