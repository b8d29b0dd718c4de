"""Reads an exported vCard or iCalendar file with Debian's own libraries and writes what they found
as JSON: python3 independent_readers.py vcard|ics FILE OUT."""
import base64
import json
import sys


def read_vcard(path):
    import vobject
    cards = []
    with open(path, encoding="utf-8", newline="") as f:
        for card in vobject.readComponents(f.read()):
            c = {"fn": card.fn.value, "n": [card.n.value.family, card.n.value.given]}
            c["tel"] = [t.value for t in card.contents.get("tel", [])]
            c["email"] = [e.value for e in card.contents.get("email", [])]
            c["note"] = card.note.value if "note" in card.contents else None
            c["org"] = list(card.org.value) if "org" in card.contents else None
            if "photo" in card.contents:
                c["photo"] = base64.b64encode(card.photo.value).decode()
            cards.append(c)
    return cards


def read_ics(path):
    import icalendar
    with open(path, "rb") as f:
        cal = icalendar.Calendar.from_ical(f.read())
    items = []
    for comp in cal.walk():
        if comp.name not in ("VEVENT", "VTODO"):
            continue
        item = {"kind": comp.name, "uid": str(comp.get("uid")), "summary": str(comp.get("summary"))}
        for key in ("dtstart", "dtend", "due", "dtstamp", "completed", "created"):
            if comp.get(key) is not None:
                dt = comp.decoded(key)
                item[key] = [dt.isoformat(), str(dt.tzinfo)]
        for key in ("description", "status", "priority"):
            if comp.get(key) is not None:
                item[key] = str(comp.get(key))
        if comp.get("x-reminder-list") is not None:
            item["list"] = str(comp.get("x-reminder-list"))
        items.append(item)
    return items


kind, src, out = sys.argv[1:4]
result = read_vcard(src) if kind == "vcard" else read_ics(src)
with open(out, "w", encoding="utf-8") as f:
    json.dump(result, f, ensure_ascii=False)
