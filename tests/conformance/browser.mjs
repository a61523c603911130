#!/usr/bin/env node
// Stands in for the user's browser (the service runs the program named by BROWSER with the
// authorization URL): it loads the URL without following the redirect, as the suite's
// authorization server approves at once, then loads the redirect target, which is the service's
// own loopback listener.
const url = process.argv[2];
try {
  const approval = await fetch(url, { redirect: 'manual' });
  const target = approval.headers.get('location');
  if (!target) throw new Error(`the authorization endpoint answered ${approval.status} without a redirect`);
  const landing = await fetch(new URL(target, url), { redirect: 'manual' });
  await landing.text();
} catch (error) {
  console.error(`browser stand-in: ${error.message}`);
  process.exitCode = 1;
}
