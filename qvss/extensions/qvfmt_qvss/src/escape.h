/*
 * escape.h: the character a backslash escape letter stands for, as the TEXT
 * format and JSON strings share them (b f n r t, and v for TEXT).
 */
#ifndef QVFMT_ESCAPE_H
#define QVFMT_ESCAPE_H

/* The control character of escape letter c; any other character is itself. */
static inline char
qvfmt_escaped_char(char c)
{
	switch (c)
	{
		case 'b':
			return '\b';
		case 'f':
			return '\f';
		case 'n':
			return '\n';
		case 'r':
			return '\r';
		case 't':
			return '\t';
		case 'v':
			return '\v';
		default:
			return c;
	}
}

#endif							/* QVFMT_ESCAPE_H */
