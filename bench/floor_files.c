/* floor_files - the floor of making part files: COUNT x mkstemp, write, close
 *
 *   floor_files DIRECTORY COUNT BYTES
 *
 * Makes COUNT files DIRECTORY/torvmime_XXXXXX the way the parser makes its
 * part files (mkstemp, one write of BYTES bytes, close) and leaves them
 * there. It is what a parse of a message of COUNT small parts cannot do
 * without: the benchmarks use it as the floor of that row. Exits 0, or 1
 * after saying which call failed, 2 on a wrong command line.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor_files DIRECTORY COUNT BYTES\n");
    return 2;
  }
  const long count = atol(argv[2]);
  const size_t bytes = (size_t)atol(argv[3]);
  char *content = malloc(bytes + 1);
  char *name = malloc(strlen(argv[1]) + 32);
  if (content == NULL || name == NULL) return 1;
  memset(content, 'x', bytes);
  for (long i = 0; i < count; ++i) {
    snprintf(name, strlen(argv[1]) + 32, "%s/torvmime_XXXXXX", argv[1]);
    int fd = mkstemp(name);
    if (fd < 0) {
      perror("mkstemp");
      return 1;
    }
    if (bytes > 0 && write(fd, content, bytes) != (ssize_t)bytes) {
      perror("write");
      return 1;
    }
    if (close(fd) != 0) {
      perror("close");
      return 1;
    }
  }
  free(name);
  free(content);
  return 0;
}
