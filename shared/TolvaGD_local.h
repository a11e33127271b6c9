// Internals of the archive reader that tests look at.
#pragma once

// How many times TolvaGD_Find has searched a directory (answers from the cache do not count).
int TolvaGD_DirectorySearchCount();
