// Reference reading of share links by Node's WHATWG URL parser. Reads a JSON array of links on
// standard input and prints, for each, null (not a URL) or the parts the link parsers use.
'use strict';
let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((link) => {
    let u;
    try {
      u = new URL(link);
    } catch {
      return null;
    }
    return {
      username: u.username,
      password: u.password,
      host: u.hostname,
      port: u.port === '' ? null : Number(u.port),
      query: Object.fromEntries(u.searchParams),
    };
  });
  process.stdout.write(JSON.stringify(out));
});
