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

// Objects and parts appear whole, as S3 makes them: s3rver writes them in place and answers
// before its file is flushed, so that a read meanwhile gets a part of one, and two joins of one
// upload at once (a killed server's, still running, and the restarted server's) overwrite each
// other and end the process when one removes the parts the other opens. Here each is written
// under a name of its own and renamed into place once written; joins of one upload take turns;
// and a join of an upload that is gone is NoSuchUpload, of a part never put InvalidPart.
const {pipeline, PassThrough, Readable, Transform} = require('stream');
const fsExtra = require('fs-extra');
const FilesystemStore = require('s3rver/lib/stores/filesystem');
const S3Object = require('s3rver/lib/models/object');

// Writes `content` to `target` through a file beside it; the size and MD5 of what was written.
async function writeWhole(content, target) {
  await fsExtra.mkdirp(path.dirname(target));
  const partial = `${target}.partial-${crypto.randomBytes(8).toString('hex')}`;
  const md5 = crypto.createHash('md5');
  let size = 0;
  const source = Buffer.isBuffer(content) ? new PassThrough().end(content) : content;
  try {
    await new Promise((resolve, reject) => {
      pipeline(source, new Transform({
        transform(chunk, encoding, callback) {
          md5.update(chunk);
          size += chunk.length;
          callback(null, chunk);
        },
      }), fs.createWriteStream(partial), (error) => error ? reject(error) : resolve());
    });
    await fsExtra.rename(partial, target);
  } catch (error) {
    await fsExtra.remove(partial);
    throw error;
  }
  return {size, md5: md5.digest('hex')};
}

FilesystemStore.prototype.putObject = async function(object) {
  const written =
      await writeWhole(object.content, this.getResourcePath(object.bucket, object.key, 'object'));
  await this.putMetadata(object.bucket, object.key, object.metadata, written.md5);
  return written;
};

FilesystemStore.prototype.putPart = async function(bucket, uploadId, partNumber, content) {
  const uploadDir = path.join(this.getResourcePath(bucket, undefined, 'uploads'), uploadId);
  const partPath = path.join(uploadDir, partNumber.toString());
  const written = await writeWhole(content, partPath);
  await fsExtra.writeFile(`${partPath}.md5`, written.md5);
  return written;
};

const joining = new Map();
FilesystemStore.prototype.putObjectMultipart = function(bucket, uploadId, parts) {
  const join = async () => {
    const uploadDir = path.join(this.getResourcePath(bucket, undefined, 'uploads'), uploadId);
    if (!await fsExtra.pathExists(path.join(uploadDir, 'key'))) {
      throw new S3Error('NoSuchUpload', 'The specified upload does not exist. The upload ID ' +
          'may be invalid, or the upload may have been aborted or completed.', {UploadId: uploadId});
    }
    const files = [...parts].sort((a, b) => a.number - b.number)
                      .map((part) => path.join(uploadDir, String(part.number)));
    for (const file of files) {
      if (!await fsExtra.pathExists(file)) {
        throw new S3Error('InvalidPart', 'One or more of the specified parts could not be found.',
            {UploadId: uploadId});
      }
    }
    const [key, metadata] = await Promise.all([
      fsExtra.readFile(path.join(uploadDir, 'key'), 'utf8'),
      fsExtra.readFile(path.join(uploadDir, 'metadata'), 'utf8').then(JSON.parse),
    ]);
    // The parts one after the other; a read that fails fails the join, not the process.
    const content = Readable.from((async function* () {
      for (const file of files) yield* fs.createReadStream(file);
    })());
    const written = await this.putObject(new S3Object(bucket, key, content, metadata));
    await fsExtra.remove(uploadDir);
    return written;
  };
  const turn = (joining.get(uploadId) || Promise.resolve()).then(join, join);
  const settled = turn.catch(() => {});
  joining.set(uploadId, settled);
  settled.then(() => {
    if (joining.get(uploadId) === settled) joining.delete(uploadId);
  });
  return turn;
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
