#!/usr/bin/python3
"""Reads the host's Info and Status lists with plistlib and checks their entries.

  read_lists.py INFO.plist STATUS.plist UDID"""
import datetime
import plistlib
import sys


def main():
    info_path, status_path, udid = sys.argv[1:4]
    with open(info_path, "rb") as f:
        info = plistlib.load(f)
    with open(status_path, "rb") as f:
        status = plistlib.load(f)
    problems = []

    def want(ok, what):
        if not ok:
            problems.append(what)

    want(len(info) == 16, "Info has %d entries" % len(info))
    want(info.get("Target Type") == "Device", "Target Type")
    want(info.get("Target Identifier") == udid, "Target Identifier")
    want(info.get("Unique Identifier") == udid.upper(), "Unique Identifier")
    want(info.get("iTunes Version") == "10.0.1", "iTunes Version")
    want(len(info.get("GUID", "")) == 36 and info["GUID"] == info["GUID"].upper(), "GUID")
    want(isinstance(info.get("Last Backup Date"), datetime.datetime), "Last Backup Date")
    want(isinstance(info.get("Installed Applications"), list), "Installed Applications")
    apps = info.get("Applications", {})
    want(all(isinstance(a.get("ApplicationSINF"), bytes) and isinstance(a.get("iTunesMetadata"), bytes)
             for a in apps.values()), "Applications")
    want(isinstance(info.get("iTunes Files"), dict), "iTunes Files")
    want(info.get("iTunes Settings") == {}, "iTunes Settings")
    want(status.get("BackupState") == "new", "BackupState")
    want(status.get("IsFullBackup") is False, "IsFullBackup")
    want(status.get("Version") == "3.3", "Version")
    want(len(status.get("UUID", "")) == 36, "UUID")
    want(isinstance(status.get("Date"), datetime.datetime), "Date")
    want(status.get("SnapshotState") == "finished", "SnapshotState")
    for p in problems:
        print("unexpected:", p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
