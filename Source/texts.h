// The front end's texts by number: the game's text table when it has the line, else the built-in
// English wording, so that a patcher whose "globaltext.txt" is missing or damaged can still ask
// and repair it. The dialog thread calls it; the answer lives as long as the process.
#pragma once

// The table's text when present; otherwise the built-in wording, noted once per id in the
// error log and the patch log. An id without either answers "Unknown TextID!".
const char* FrontEndText(int id);

class Patcher;

// Writes the fallbacks noted before the patcher existed into its patch log.
void LogTextFallbacks(Patcher* patcher);

// The built-in wording alone; null for an id the front end does not use.
const char* BuiltInText(int id);
