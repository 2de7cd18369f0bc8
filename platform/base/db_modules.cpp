// SQLite's optional modules that nothing here uses, left out of the link.
//
// The system's SQLite archive is built with full-text search (FTS3/4 and FTS5), R-trees, the dbstat table and the
// statement table, and every connection's open registers them all: their modules, tokenizers and functions (some
// 70 thousand instructions, and five pages of their code faulted in, at each process's first open). No store of
// the system uses them, and a file that did would fail to open its table ("no such module") rather than be
// misread. These definitions stand in for the archive's registration entries, so the linker takes none of those
// modules' objects from it: the open registers nothing of them, and some 300 KB of their code is not in
// libplatform.so at all. Only compiled where SQLite comes from the archive into this object (its symbols hidden).
struct sqlite3;

extern "C" {

int sqlite3Fts3Init(sqlite3*) { return 0; }
int sqlite3Fts5Init(sqlite3*) { return 0; }
int sqlite3RtreeInit(sqlite3*) { return 0; }
int sqlite3DbstatRegister(sqlite3*) { return 0; }
int sqlite3StmtVtabInit(sqlite3*) { return 0; }

}  // extern "C"
