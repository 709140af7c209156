#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Checks an unpacked Windows release folder with an independent PE reader
# (Debian's python3-pefile):
#   - every program and DLL is 32-bit x86 and carries no debug sections;
#   - each imports only DLLs that the release ships or that Windows has (the
#     wine prefix's system32 stands for Windows), and none of MinGW's
#     runtime DLLs;
#   - the driver DLL exports exactly the symbols of the version script,
#     undecorated, imports Qt5Core.dll and system DLLs only, and has a
#     version resource with the release's version;
# then lists the release's files with their sizes and the driver's import
# table.
#
#   check-windows-release.py ROOT DLL VERSION EXPORTS_MAP SYSTEM32
import os
import re
import sys

import pefile

MINGW_RUNTIME = re.compile(r"^(libgcc_s_.*|libstdc\+\+-.*|libwinpthread-.*|libssp-.*)\.dll$", re.I)

problems = []


def problem(text):
    problems.append(text)


def section_name(pe, section):
    """The section's name; a long one ("/N") is read from the COFF string
    table that follows the symbol table."""
    name = section.Name.rstrip(b"\0").decode(errors="replace")
    if not name.startswith("/") or not name[1:].isdigit():
        return name
    table = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols
    start = table + int(name[1:])
    end = pe.__data__.find(b"\0", start)
    return pe.__data__[start:end].decode(errors="replace")


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []) or []:
        for entry in info:
            if getattr(entry, "Key", b"") == b"StringFileInfo":
                for table in entry.StringTable:
                    for key, value in table.entries.items():
                        strings[key.decode()] = value.decode()
    return strings


def main():
    root, dll_name, version, exports_map, system32 = sys.argv[1:6]
    with open(exports_map) as f:
        text = f.read()
    globals_part = text.split("global:")[1].split("local:")[0]
    expected_exports = set(re.findall(r"([A-Za-z_][A-Za-z0-9_]*);", globals_part))
    system_dlls = {name.lower() for name in os.listdir(system32)}

    files = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            files.append((os.path.relpath(path, root), os.path.getsize(path)))
    files.sort()
    bin_dir = os.path.join(root, "bin")
    shipped = {name.lower() for name in os.listdir(bin_dir)}

    driver_imports = None
    for name in sorted(os.listdir(bin_dir)):
        if not name.lower().endswith((".dll", ".exe")):
            continue
        pe = pefile.PE(os.path.join(bin_dir, name))
        if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
            problem(f"{name}: not a 32-bit x86 file")
        if pe.FILE_HEADER.NumberOfSymbols:
            problem(f"{name}: not stripped ({pe.FILE_HEADER.NumberOfSymbols} symbols)")
        for section in pe.sections:
            if section_name(pe, section).startswith((".debug", ".zdebug")):
                problem(f"{name}: not stripped (section {section_name(pe, section)})")
        imports = {}
        for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
            imported = entry.dll.decode()
            imports[imported] = len(entry.imports)
            if MINGW_RUNTIME.match(imported):
                problem(f"{name}: imports MinGW's runtime DLL {imported}")
            elif imported.lower() not in shipped and imported.lower() not in system_dlls:
                problem(f"{name}: imports {imported}, which neither the release nor Windows has")
        if name == dll_name:
            driver_imports = imports
            exported = {e.name.decode() for e in pe.DIRECTORY_ENTRY_EXPORT.symbols if e.name}
            if exported != expected_exports:
                problem(
                    f"{name}: exports differ; missing {sorted(expected_exports - exported)}, "
                    f"extra {sorted(exported - expected_exports)}"
                )
            others = [d for d in imports if d.lower() not in system_dlls and d != "Qt5Core.dll"]
            if others:
                problem(f"{name}: imports {others} beside Qt5Core.dll and system DLLs")
            strings = version_strings(pe)
            fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
            numbers = tuple(int(n) for n in version.split(".")) + (0,)
            if not fixed:
                problem(f"{name}: no version resource")
            else:
                got = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                       fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
                if got != numbers:
                    problem(f"{name}: file version {got}, expected {numbers}")
            for key, want in (("FileVersion", version), ("ProductVersion", version),
                              ("OriginalFilename", dll_name)):
                if strings.get(key) != want:
                    problem(f"{name}: version resource {key} is {strings.get(key)!r}, expected {want!r}")
            for key in ("FileDescription", "LegalCopyright", "ProductName"):
                if not strings.get(key):
                    problem(f"{name}: version resource has no {key}")
            print(f"{name} version resource: " +
                  ", ".join(f"{k}={v!r}" for k, v in sorted(strings.items())))

    if driver_imports is None:
        problem(f"bin/{dll_name} is missing")
    print("files:")
    for path, size in files:
        print(f"  {size:>10}  {path}")
    if driver_imports is not None:
        print(f"{dll_name} imports:")
        for imported, count in driver_imports.items():
            print(f"  {imported}: {count} functions")
    for text in problems:
        print("release check: " + text, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
