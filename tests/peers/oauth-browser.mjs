#!/usr/bin/env node
// A browser stand-in for the end-to-end tests (the service runs it as BROWSER with the
// authorization URL). It follows the authorization server's redirect by hand, as a browser would,
// after trying what OAUTH_BROWSER_MODE asks for:
//   (unset)        the redirect as given
//   forged-state   first the redirect with another state, then the user refuses (error=access_denied)
//   other-user     first the redirect as given but from the user "nobody", then the user refuses
// Each request's outcome is appended to the file OAUTH_BROWSER_REPORT as "<what> <status>".
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';

const [url, asUser] = process.argv.slice(2);
const mode = process.env.OAUTH_BROWSER_MODE ?? '';
const report = (line) => { if (process.env.OAUTH_BROWSER_REPORT) fs.appendFileSync(process.env.OAUTH_BROWSER_REPORT, `${line}\n`); };

async function visit(what, target) {
  try {
    const answer = await fetch(target, { redirect: 'manual' });
    await answer.text();
    report(`${what} ${answer.status}`);
  } catch (error) {
    report(`${what} failed`);
  }
}

if (asUser === '--redirect') {
  // The other user's half: only the redirect (argument 1 is then the redirect target), its
  // outcome on standard output (that user cannot write to the report). Plain node:http, so that
  // a connection closed without an answer is seen as such.
  const outcome = await new Promise((resolve) => {
    const request = http.get(url, (answer) => { answer.resume(); answer.on('end', () => resolve(String(answer.statusCode))); });
    request.on('error', () => resolve('failed'));
    request.on('close', () => resolve('failed'));
  });
  console.log(`other-user ${outcome}`);
} else {
  const approval = await fetch(url, { redirect: 'manual' });
  const redirect = new URL(approval.headers.get('location'));
  const refuse = () => {
    const denied = new URL(redirect);
    denied.searchParams.delete('code');
    denied.searchParams.delete('iss');
    denied.searchParams.set('error', 'access_denied');
    return visit('denied', denied);
  };
  if (mode === 'forged-state') {
    const forged = new URL(redirect);
    forged.searchParams.set('state', 'forged');
    await visit('forged', forged);
    await refuse();
  } else if (mode === 'other-user') {
    try {
      report(execFileSync('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath,
        new URL(import.meta.url).pathname, redirect.toString(), '--redirect'], { encoding: 'utf8', timeout: 20000, cwd: '/' }).trim());
    } catch (error) {
      report(`other-user could not run (status ${error.status})`);
    }
    await refuse();
  } else {
    await visit('redirect', redirect);
  }
}
