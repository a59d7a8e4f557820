// Shared by the peers: listen on 127.0.0.1, print {"url"} once listening (or fail loudly: Express 5
// hands a listen error to the callback instead of throwing), stop on SIGTERM and SIGINT.
export function listenAndAnnounce(app, port = 0) {
  const server = app.listen(port, '127.0.0.1', (err) => {
    if (err) {
      process.stderr.write(`listen: ${err.message}\n`);
      process.exit(1);
    }
    process.stdout.write(JSON.stringify({ url: `http://127.0.0.1:${server.address().port}` }) + '\n');
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  return server;
}
