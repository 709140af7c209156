/* SPDX-License-Identifier: MIT */
/* Linked by an MSVC-style linker (lld-link) against the release's MSVC
   import library, without a C runtime: it calls two entry points that take
   no Qt types through the import library and exits with what they return,
   FlashLocalRegister's third argument plus QueryFinishFlag's 1 (38). A
   wrong symbol name or calling convention fails the link or the exit code. */
__declspec(dllimport) int __cdecl FlashLocalRegister(int arg0, int arg1, int arg2);
__declspec(dllimport) int __cdecl QueryFinishFlag(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

void __cdecl probeStart(void) {
    ExitProcess((unsigned int)(FlashLocalRegister(1, 2, 37) + QueryFinishFlag()));
}
