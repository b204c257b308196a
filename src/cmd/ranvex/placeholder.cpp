// Keeps the process library non-empty while the folder is filled.
