// A small reversible text scrambler (in-place); not a cipher.
#pragma once

int qvn_scramble(char* text);
int qvn_unscramble(char* text);
int encrypt_letter(int byte, int shift);
int decrypt_letter(int byte, int shift);
