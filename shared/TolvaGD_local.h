// Internals of the archive reader that tests look at.
#pragma once

// How many times TolvaGD_Find has searched a directory (answers from the cache do not count).
int TolvaGD_DirectorySearchCount();

// The records of the opened archives in directory order, for walking every item.
int TolvaGD_RecordCount();
const TolvaGD_Record* TolvaGD_RecordAt(int index);
