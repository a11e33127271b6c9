// The game's table of user-visible texts, loaded once from "globaltext.txt" and answered by
// number (the text ID, the line of the file counted from 0). text_Init runs on the start-up
// thread before any other thread exists; afterwards the table is read-only and the texts may be
// read from any thread. The text manager owns the buffer behind every text it answers; texts
// stay valid until the next text_Init.
#pragma once

// Text IDs 0 to kTextCount - 1 can be loaded; lines beyond are ignored.
constexpr int kTextCount = 1938;

// Stores the options (the program passes 0) and loads "globaltext.txt" through the file
// manager, replacing a table loaded before. Answers the number of lines loaded; 0 when the
// file is missing or empty, after which every lookup answers its fallback.
int text_Init(int options);

// The text, or "Unknown TextID!" when the ID is missing.
const char* text_Get(int id);

// The text, or defaultText when the ID is missing.
const char* text_GetOrDefault(int id, const char* defaultText);

// The text, or null when id is negative, kTextCount or more, beyond the lines loaded, on a
// line without a tab, or when no table is loaded. The text is writable in place (the front
// end recases one of its labels), within its terminating zero.
char* text_Find(int id);
