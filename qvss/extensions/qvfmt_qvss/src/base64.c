/* Base64 for the Avro readers' rendering of bytes values. */
#include "base64.h"

static const char _base64[] =
"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int
base64_enc_len(int count)
{
	return (count + 2) / 3 * 4;
}

int
base64_encode(const unsigned char *src, int count, char *dst)
{
	char	   *p = dst;
	int			i = 0;

	for (; i + 3 <= count; i += 3)
	{
		uint32_t		v = ((uint32_t) src[i] << 16) | ((uint32_t) src[i + 1] << 8) | src[i + 2];

		*p++ = _base64[(v >> 18) & 0x3F];
		*p++ = _base64[(v >> 12) & 0x3F];
		*p++ = _base64[(v >> 6) & 0x3F];
		*p++ = _base64[v & 0x3F];
	}
	if (i < count)
	{
		uint32_t		v = (uint32_t) src[i] << 16;

		if (i + 1 < count)
			v |= (uint32_t) src[i + 1] << 8;
		*p++ = _base64[(v >> 18) & 0x3F];
		*p++ = _base64[(v >> 12) & 0x3F];
		*p++ = i + 1 < count ? _base64[(v >> 6) & 0x3F] : '=';
		*p++ = '=';
	}
	return (int) (p - dst);
}

