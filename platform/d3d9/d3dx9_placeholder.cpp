// Replaced by the assembler sources.
