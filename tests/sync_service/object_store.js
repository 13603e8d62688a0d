// The object store of the test sync service: s3rver over HTTPS on 127.0.0.1, its files in the
// fixture's folder and one bucket named by the whole host name the presigned URLs carry.
//
//   node object_store.js <fixture folder> <bucket> [<service endpoint>]
//
// With a service endpoint, "s3.<endpoint>" is path style and "<bucket>.s3.<endpoint>" virtual-host
// style; without one the bucket is named by the whole host name.
//
// s3rver ships a fixed access key, serves requests that carry no signature at all and does not
// check version-4 signatures; here the fixed key is revoked, a fresh random pair is made for this
// start, and every request but one signed in its query with version 2 is refused, so that only
// URLs the service signed (with the pair it reads from objects.json) work.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');

const [folder, bucket, serviceEndpoint] = process.argv.slice(2);
if (!folder || !bucket) {
  console.error('usage: node object_store.js <fixture folder> <bucket>');
  process.exit(64);
}

for (const builtIn of [...AWSAccount.DUMMY_ACCOUNT.accessKeys.keys()]) {
  AWSAccount.DUMMY_ACCOUNT.revokeAccessKey(builtIn);
}
const accessKeyId = crypto.randomBytes(10).toString('hex');
const secretAccessKey = crypto.randomBytes(30).toString('base64url');
AWSAccount.DUMMY_ACCOUNT.createKeyPair(accessKeyId, secretAccessKey);

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  key: fs.readFileSync(path.join(folder, 'server-key.pem')),
  cert: fs.readFileSync(path.join(folder, 'server.pem')),
  silent: true,
  directory: path.join(folder, 'objects'),
  configureBuckets: [{name: bucket}],
  ...(serviceEndpoint ? {serviceEndpoint} : {}),
});
// Every request of a client as it arrives, one "METHOD target" line each, so that tests can tell
// which requests reached the store at all; the service's own (by their user agent) are left out.
const requestLog = path.join(folder, 'objects-requests.log');
const serviceAgent = 'kivo-test-sync-service';
server.middleware.unshift(async (ctx, next) => {
  const signed = 'Signature' in ctx.query && !('X-Amz-Algorithm' in ctx.query) &&
      !ctx.get('Authorization');
  if (!signed) {
    ctx.status = 403;
    ctx.type = 'application/xml';
    ctx.body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>AccessDenied</Code>' +
        '<Message>Only presigned requests are served.</Message></Error>';
    return;
  }
  await next();
});
server.middleware.unshift(async (ctx, next) => {
  if (ctx.get('User-Agent') !== serviceAgent) {
    fs.appendFileSync(requestLog, `${ctx.method} ${ctx.url}\n`);
  }
  await next();
});

// A PUT of a whole object with "If-None-Match: *" is refused where an object is already there,
// as S3 refuses it; s3rver itself ignores the condition on writes.
const objects = require('s3rver/lib/controllers/object');
const S3Error = require('s3rver/lib/models/error');
const putObject = objects.putObject;
objects.putObject = async (ctx) => {
  if (ctx.get('If-None-Match') === '*' &&
      await ctx.store.existsObject(ctx.params.bucket, ctx.params.key)) {
    throw new S3Error('PreconditionFailed', 'At least one of the pre-conditions you specified ' +
        'did not hold', {Condition: 'If-None-Match'});
  }
  return putObject(ctx);
};

// Written last, through a rename: its presence means the store answers.
function writeReady(port) {
  const ready = {
    pid: process.pid,
    port,
    bucket,
    accessKeyId,
    secretAccessKey,
  };
  const file = path.join(folder, 'objects.json');
  fs.writeFileSync(file + '.tmp', JSON.stringify(ready), {mode: 0o600});
  fs.renameSync(file + '.tmp', file);
}

server.run().then(
    (address) => {
      writeReady(address.port);
      console.log(`object store on 127.0.0.1:${address.port}`);
    },
    (error) => {
      console.error(`object store did not start: ${error.stack || error}`);
      process.exit(1);
    });

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    server.close().finally(() => process.exit(0));
  });
}
