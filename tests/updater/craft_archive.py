#!/usr/bin/env python3
"""Makes release archives that the updater must refuse, for its tests.

Usage: craft_archive.py BUNDLE KIND OUT
Writes OUT (tar.gz): the bundle BUNDLE as "Quarn.app", plus what KIND adds:
  dotdot      a file "Quarn.app/../evil"
  absolute    a file "/tmp/quarn-updater-test-evil"
  link_out    a link "Quarn.app/out" -> "../../.."
  link_abs    a link "Quarn.app/etc" -> "/etc"
  through     a link "Quarn.app/up" -> "Contents" and a file "Quarn.app/up/evil"
  hardlink    a hard link "Quarn.app/hard" to "Quarn.app/Contents/Info.plist"
  device      a character device "Quarn.app/dev"
  fifo        a FIFO "Quarn.app/fifo"
  setuid      "Quarn.app/Contents/MacOS/quarn-desktop" with the set-user-id bit
  second      a second bundle "Other.app"
  foreign     the bundle with another identifier in its Info.plist
  noexe       the bundle without its executable
  outside     a file "README" beside Quarn.app
  chain       links in "Quarn.app/Contents" whose texts each stay inside but
              that lead out together: l1 -> "..", l2 -> "l1/..", ...,
              l12 -> "l11/..", etc -> "l12/etc"
  loose       a 0777 file, a 0666 file and a 0777 folder in the bundle
"""
import io
import os
import sys
import tarfile

bundle, kind, out = sys.argv[1:4]


def add_bytes(tar, name, data, mode=0o644, **kw):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    for k, v in kw.items():
        setattr(info, k, v)
    tar.addfile(info, io.BytesIO(data))


def add_special(tar, name, type_, **kw):
    info = tarfile.TarInfo(name)
    info.type = type_
    info.mode = 0o755
    for k, v in kw.items():
        setattr(info, k, v)
    tar.addfile(info)


with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
    def keep(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        rel = info.name
        if kind == "noexe" and rel.endswith("Contents/MacOS/quarn-desktop"):
            return None
        if kind == "setuid" and rel.endswith("Contents/MacOS/quarn-desktop"):
            info.mode |= 0o4000
        if kind == "foreign" and rel.endswith("Contents/Info.plist"):
            return None
        return info

    tar.add(bundle, arcname="Quarn.app", filter=keep)
    if kind == "foreign":
        with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
            data = f.read().replace(b"dev.quarn.desktop", b"com.example.other")
        add_bytes(tar, "Quarn.app/Contents/Info.plist", data)
    elif kind == "dotdot":
        add_bytes(tar, "Quarn.app/../evil", b"evil\n")
    elif kind == "absolute":
        add_bytes(tar, "/tmp/quarn-updater-test-evil", b"evil\n")
    elif kind == "link_out":
        add_special(tar, "Quarn.app/out", tarfile.SYMTYPE, linkname="../../..")
    elif kind == "link_abs":
        add_special(tar, "Quarn.app/etc", tarfile.SYMTYPE, linkname="/etc")
    elif kind == "through":
        add_special(tar, "Quarn.app/up", tarfile.SYMTYPE, linkname="Contents")
        add_bytes(tar, "Quarn.app/up/evil", b"evil\n")
    elif kind == "hardlink":
        add_special(tar, "Quarn.app/hard", tarfile.LNKTYPE, linkname="Quarn.app/Contents/Info.plist")
    elif kind == "device":
        add_special(tar, "Quarn.app/dev", tarfile.CHRTYPE, devmajor=1, devminor=3)
    elif kind == "fifo":
        add_special(tar, "Quarn.app/fifo", tarfile.FIFOTYPE)
    elif kind == "second":
        tar.add(bundle, arcname="Other.app", filter=keep)
    elif kind == "outside":
        add_bytes(tar, "README", b"hello\n")
    elif kind == "chain":
        add_special(tar, "Quarn.app/Contents/l1", tarfile.SYMTYPE, linkname="..")
        for i in range(2, 13):
            add_special(tar, "Quarn.app/Contents/l%d" % i, tarfile.SYMTYPE, linkname="l%d/.." % (i - 1))
        add_special(tar, "Quarn.app/Contents/etc", tarfile.SYMTYPE, linkname="l12/etc")
    elif kind == "loose":
        add_bytes(tar, "Quarn.app/Contents/Resources/open.sh", b"#!/bin/sh\n", mode=0o777)
        add_bytes(tar, "Quarn.app/Contents/Resources/shared.txt", b"shared\n", mode=0o666)
        add_special(tar, "Quarn.app/Contents/Resources/drop", tarfile.DIRTYPE, mode=0o777)
    elif kind in ("setuid", "noexe"):
        pass
    else:
        sys.exit("unknown kind " + kind)
