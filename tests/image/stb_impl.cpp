// stb_image's implementation, compiled once for the tests' cross-checks.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>
