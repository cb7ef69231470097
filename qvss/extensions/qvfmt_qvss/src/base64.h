/*
 * base64.h: standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding, no line
 * breaks). Free of server headers, so it builds into plain programs too.
 */
#ifndef QVFMT_BASE64_H
#define QVFMT_BASE64_H

#include <stdint.h>

/* The characters base64_encode writes for `count` bytes: 4 per started group of 3. */
int			base64_enc_len(int count);

/* Encodes `count` bytes into dst (base64_enc_len(count) bytes, no NUL); returns that count. */
int			base64_encode(const unsigned char *src, int count, char *dst);

#endif							/* QVFMT_BASE64_H */
