/* Start-up of a program against a trivial one, measured in pairs that alternate which runs
 * first, so that a busy machine slows both alike. For each run: wall time (spawn to reaped),
 * CPU time (user + system) and minor page faults of the child, from wait4. Prints the medians
 * of each and the median of the per-pair ratios.
 * usage: startup-pairs PAIRS WARMUP -- PROGRAM [ARGS...] -- TRIVIAL [ARGS...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct sample {
  double wall_ms, cpu_ms, faults;
};

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static struct sample run(char** argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const double start = now_ms();
  if (posix_spawn(&pid, argv[0], &fa, NULL, argv, environ) != 0) {
    perror(argv[0]);
    exit(1);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed\n", argv[0]);
    exit(1);
  }
  struct sample s;
  s.wall_ms = now_ms() - start;
  s.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
             (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  s.faults = (double)ru.ru_minflt;
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

static int cmp(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, int n) {
  qsort(v, n, sizeof *v, cmp);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 6 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: %s PAIRS WARMUP -- PROGRAM [ARGS...] -- TRIVIAL [ARGS...]\n", argv[0]);
    return 2;
  }
  const int pairs = atoi(argv[1]), warmup = atoi(argv[2]);
  char** prog = argv + 4;
  char** triv = NULL;
  for (int i = 4; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      triv = argv + i + 1;
      break;
    }
  }
  if (triv == NULL || triv[0] == NULL || pairs < 1) return 2;
  for (int i = 0; i < warmup; i++) {
    run(prog);
    run(triv);
  }
  double* v[7];
  for (int k = 0; k < 7; k++) v[k] = calloc(pairs, sizeof(double));
  for (int i = 0; i < pairs; i++) {
    struct sample p, t;
    if (i % 2) {
      t = run(triv);
      p = run(prog);
    } else {
      p = run(prog);
      t = run(triv);
    }
    v[0][i] = p.wall_ms, v[1][i] = t.wall_ms, v[2][i] = p.wall_ms / t.wall_ms;
    v[3][i] = p.cpu_ms, v[4][i] = t.cpu_ms;
    v[5][i] = p.faults, v[6][i] = t.faults;
  }
  printf(
      "pairs %d: wall median %.2f ms against %.2f ms, ratio %.2fx (median of pairs); "
      "CPU %.2f ms against %.2f ms; minor faults %.0f against %.0f\n",
      pairs, median(v[0], pairs), median(v[1], pairs), median(v[2], pairs), median(v[3], pairs),
      median(v[4], pairs), median(v[5], pairs), median(v[6], pairs));
  return 0;
}
