"""Checks the Windows module file: machine, export directory, imports, that
neither it nor the objects linked into it carry thread-local data or
constructors (the entry routine is DllMain itself, so none would run), that
it asks for address randomisation and non-executable data, and that it moves
no ymm or zmm register with an aligned instruction."""
import argparse
import re
import subprocess
import sys

import pefile

DLL_NAME = b"_chacha20.cp38-win_amd64.pyd"
EXPORTS = [(1, b"PyInit__chacha20"), (2, b"chacha20_destroy"), (3, b"chacha20_encrypt"),
           (4, b"chacha20_init"), (5, b"chacha20_seek"), (6, b"hchacha20")]
# What every 64-bit Windows has: the kernel and the C runtime, either the old
# msvcrt.dll or the universal C runtime's API sets.
ALLOWED_IMPORTS = r"(?i)kernel32\.dll|msvcrt\.dll|api-ms-win-crt-[a-z0-9-]+\.dll"
# Sections of run-time start-up work: constructors, destructors, the C
# runtime's initialiser and TLS callback tables, thread-local data.
STARTUP_SECTIONS = r"\.(ctors|dtors|init_array|fini_array|tls|CRT)([.$].*)?"

parser = argparse.ArgumentParser()
parser.add_argument("--objdump", required=True)
parser.add_argument("--dll-name", default=DLL_NAME.decode(), help="default: _chacha20's")
parser.add_argument("--exports", default=",".join(e.decode() for _, e in EXPORTS),
                    help="the exports in ordinal order from 1, comma-separated")
parser.add_argument("module")
parser.add_argument("objects", nargs="*", help="object files linked into the module")
args = parser.parse_args()
DLL_NAME = args.dll_name.encode()
EXPORTS = [(i + 1, name.encode()) for i, name in enumerate(args.exports.split(","))]

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)


pe = pefile.PE(args.module)
machine = pe.FILE_HEADER.Machine
print("machine: %s (0x%04x), %s, %s" % (
    pefile.MACHINE_TYPE.get(machine, "?"), machine,
    "PE32+" if pe.OPTIONAL_HEADER.Magic == 0x20B else "not PE32+",
    "DLL" if pe.FILE_HEADER.IMAGE_FILE_DLL else "not a DLL"))
check(machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], "machine is not x86-64")
check(pe.OPTIONAL_HEADER.Magic == 0x20B, "not a PE32+ image")
check(pe.FILE_HEADER.IMAGE_FILE_DLL, "not a DLL")
check(pe.OPTIONAL_HEADER.AddressOfEntryPoint != 0, "no entry routine")
check(pe.FILE_HEADER.TimeDateStamp == 0, "the header carries a time stamp")

# Loaded at a random address anywhere in the 64-bit space, which needs base
# relocations, and with data pages not executable.
characteristics = pe.OPTIONAL_HEADER.DllCharacteristics
wanted = {name: pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_" + name]
          for name in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT")}
print("DllCharacteristics: 0x%04x (%s)" % (characteristics, " ".join(
    name for name, bit in wanted.items() if characteristics & bit) or "none of those wanted"))
for name, bit in wanted.items():
    check(characteristics & bit, "DllCharacteristics lacks %s" % name)
relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
    pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
print("base relocations: %d bytes" % relocations.Size)
check(relocations.Size != 0, "no base relocations: the module cannot be moved")

directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
check(directory is not None, "no export directory")
if directory is not None:
    name = pe.get_string_at_rva(directory.struct.Name)
    print("export directory: %s, base %d, %d functions, %d names" % (
        name.decode(), directory.struct.Base, directory.struct.NumberOfFunctions,
        directory.struct.NumberOfNames))
    # By ordinal: the name table is in name order, which need not be theirs.
    exports = sorted((s.ordinal, s.name) for s in directory.symbols)
    for ordinal, export in exports:
        print("  %d %s" % (ordinal, export.decode() if export else "(by ordinal only)"))
    check(name == DLL_NAME, "export directory names the DLL %r" % name)
    check(exports == EXPORTS, "exports are %s" % exports)
    check(directory.struct.NumberOfFunctions == len(EXPORTS) and
          directory.struct.NumberOfNames == len(EXPORTS),
          "the export directory holds more than the %d functions" % len(EXPORTS))
    check(all(s.forwarder is None for s in directory.symbols), "an export is forwarded")
    check(directory.struct.TimeDateStamp == 0, "the export directory carries a time stamp")

print("imports:")
imports = {}
for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
    imports[entry.dll.decode()] = [i.name.decode() if i.name else "#%d" % i.ordinal
                                   for i in entry.imports]
for dll, names in imports.items():
    print("  %s: %s" % (dll, " ".join(names)))
extra = [dll for dll in imports if not re.fullmatch(ALLOWED_IMPORTS, dll)]
check(not extra, "imports DLLs that Windows does not ship: %s" % extra)
kernel32 = next((names for dll, names in imports.items() if dll.lower() == "kernel32.dll"), [])
check("DisableThreadLibraryCalls" in kernel32, "DisableThreadLibraryCalls is not imported")
check(not hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), "the module delay-loads DLLs")

tls = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]]
print("TLS directory: %s" % ("none" if tls.VirtualAddress == 0 and tls.Size == 0 else
                             "at 0x%x, %d bytes" % (tls.VirtualAddress, tls.Size)))
check(tls.VirtualAddress == 0 and tls.Size == 0, "the module has a TLS directory")
sections = [s.Name.rstrip(b"\0").decode() for s in pe.sections]
print("sections: %s" % " ".join(sections))
check(not any(re.fullmatch(STARTUP_SECTIONS, s) for s in sections),
      "the module has start-up sections")

with_startup = 0
for obj in args.objects:
    headers = subprocess.run([args.objdump, "-h", obj], check=True, capture_output=True,
                             text=True).stdout
    found = [s for s in re.findall(r"^\s*\d+\s+(\S+)", headers, re.M)
             if re.fullmatch(STARTUP_SECTIONS, s)]
    with_startup += bool(found)
    check(not found, "%s has start-up sections %s" % (obj, found))
print("linked objects: %d, with start-up sections: %d" % (len(args.objects), with_startup))

# Win64 keeps the stack only 16-byte aligned (GCC bug 54412), so a spilled
# ymm or zmm register moved with an aligned instruction would fault: the
# module is assembled with -muse-unaligned-vector-move, and no aligned ymm or
# zmm move may remain, in either direction.
disassembly = subprocess.run([args.objdump, "-d", args.module], check=True, capture_output=True,
                             text=True).stdout
for register in ("ymm", "zmm"):
    aligned = [line.strip() for line in disassembly.splitlines()
               if re.search(r"\bvmov(dqa(32|64)?|aps|apd|ntdq|ntps|ntpd|ntdqa)\b.*%" + register,
                            line)]
    used = sum("%" + register in line for line in disassembly.splitlines())
    print("instructions on %s registers: %d, aligned %s moves: %d"
          % (register, used, register, len(aligned)))
    check(not aligned, "aligned %s moves: %s" % (register, aligned[:5]))
    # The AVX-512 kernels are in the module, so the check has zmm code to read.
    check(used > 0, "no instruction on %s registers" % register)

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
