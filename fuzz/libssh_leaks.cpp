// libssh 0.10.6 leaks a few bytes while refusing some malformed OpenSSH private keys (seen
// with ssh_pki_import_privkey_base64 alone, outside this program). The fault is the
// library's and small; the leak checker is told to pass over allocations made inside it so
// that leaks in our own code still end a run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libssh.so\n"; }
