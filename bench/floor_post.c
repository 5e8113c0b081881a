/* floor_post - the floor of a post: a prepared HTTP request sent with sendfile
 *
 *   floor_post ADDRESS PORT REQUEST-FILE
 *
 * Connects to ADDRESS:PORT (numeric IPv4), sends REQUEST-FILE as it is (the
 * request line, the headers and the whole multipart body, made beforehand by
 * the benchmark) with sendfile(2), so that the bytes cross from the page
 * cache to the socket once and nothing is built or read in between, then
 * reads the reply to the end of the connection. Exits 0 when the status is
 * 2xx and the body is empty (what the receiver answers to a post it
 * accepted), 1 otherwise, 2 on a wrong command line. No sending program can
 * be faster on the same receiver: the benchmarks use it as the floor of the
 * pipe-mode rows.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

static int fail(const char *what) {
  perror(what);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor_post ADDRESS PORT REQUEST-FILE\n");
    return 2;
  }
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    fprintf(stderr, "floor_post: %s is not an IPv4 address\n", argv[1]);
    return 2;
  }
  int request = open(argv[3], O_RDONLY);
  struct stat st;
  if (request < 0 || fstat(request, &st) != 0) return fail(argv[3]);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return fail("socket");
  if (connect(sock, (const struct sockaddr *)&to, sizeof to) != 0) return fail("connect");
  off_t at = 0;
  while (at < st.st_size) {
    ssize_t sent = sendfile(sock, request, &at, (size_t)(st.st_size - at));
    if (sent <= 0) return fail("sendfile");
  }
  char reply[65536];
  size_t got = 0;
  for (;;) {
    ssize_t n = read(sock, reply + got, sizeof reply - 1 - got);
    if (n < 0) return fail("read");
    if (n == 0 || got + (size_t)n == sizeof reply - 1) {
      got += (size_t)n;
      break;
    }
    got += (size_t)n;
  }
  reply[got] = '\0';
  close(sock);
  close(request);
  const char *end = strstr(reply, "\r\n\r\n");
  int ok = strncmp(reply, "HTTP/1.", 7) == 0 && got > 12 && reply[9] == '2' && end != NULL &&
           end[4] == '\0';
  if (!ok) fprintf(stderr, "floor_post: the receiver answered: %.300s\n", reply);
  return ok ? 0 : 1;
}
