<?php
// receiver.php - a parser script that receives the messages torvane posts.
//
// torvane posts every message as a multipart form with the fields "user",
// "password" and "xml" (the message document; "json" with the document
// setting json), followed by one file upload
// per part file, named by the part file's path as it stands in the
// document's <tempname> elements. An empty reply means "accepted"; any other
// text makes torvane log it and keep the message for a later retry.
//
// A test post (`torvane --check --connect`) carries "user", "password" and
// "test" = "1" and no document: it is answered as a message would be (empty
// when the credentials are right) and stores nothing.
//
// This script checks that the post is complete, stores it, and replies with
// an empty body, or with a short text naming the problem:
//   - the three fields are present;
//   - when a user name and password are configured (see below), they match;
//   - every part file the document lists arrived as an upload, complete
//     (PHP's error code 0 and the stored size equal to the size received),
//     and no upload is left over.
//
// Where it stores (the first that is set):
//   - the environment variable TORVANE_RECEIVER_DIR,
//   - the php setting torvane_receiver.dir (php -d torvane_receiver.dir=DIR),
//   - the folder "received" beside this script.
// Each post becomes a folder post-<counter> in it, holding
//   message.xml   the xml field (message.json: the json field, which
//                 torvane's document setting json posts instead);
//   fields.json   the field names in the order they arrived, the user name,
//                 a SHA-256 digest of the password (never the password
//                 itself), and one record per upload in arrival order:
//                 field name (the part-file path, as the document lists it),
//                 file name, content type, size, PHP error code and the
//                 name it was stored under (files/001, ...).
//   files/        the uploads.
// A post that fails a check is stored as far as it arrived (with "problem"
// in fields.json), so that what went wrong can be looked at.
//
// Credentials to check (optional; both or neither): TORVANE_RECEIVER_USER and
// TORVANE_RECEIVER_PASSWORD, or the php settings torvane_receiver.user and
// torvane_receiver.password.
//
// What torvane posts beyond that when its settings ask for it (see the
// README, "What the parser script can receive") is checked and recorded too:
//   - envelope_from, envelope_to: recorded as they came;
//   - cut (always sent, as "1", for a message that ends inside its
//     multipart body): recorded; an application would not take the last
//     part of such a message for a whole file;
//   - raw (the stored message, message/rfc822): must arrive whole; stored as
//     files/raw.eml;
//   - message_sha256 and the header Idempotency-Key: must agree with each
//     other and with the SHA-256 of raw; a key seen before is recorded as a
//     duplicate (the post is stored and accepted all the same, so that a
//     test can see it; an application would drop it);
//   - X-Torvane-Timestamp and X-Torvane-Signature: with a secret configured
//     (TORVANE_RECEIVER_SECRET, or the php setting torvane_receiver.secret)
//     every post must be signed with it and at most 5 minutes old, else it
//     is refused with "bad signature" before anything is stored;
//   - authentication and spam (JSON texts: the own MTA's sender checks and
//     its filter's spam verdict): recorded decoded, null when absent;
//   - the document: whether a strict XML parser (SimpleXML) accepts it, and
//     the subject it reads, as the document's text (torvane's `utf8`
//     setting makes every document acceptable).
//
// Run it with PHP's built-in server and upload limits large enough for the
// biggest message: PHP's defaults (post_max_size 8M, upload_max_filesize 2M,
// max_file_uploads 20) silently drop what is over them, which this script
// then reports as missing fields or uploads:
//   php -d post_max_size=256M -d upload_max_filesize=256M -d max_file_uploads=20000 \
//       -S 127.0.0.1:8080 examples/receiver.php

// A setting from the environment, then from the php configuration.
function receiver_setting(string $env, string $ini): ?string
{
    $value = getenv($env);
    if ($value !== false && $value !== '') {
        return $value;
    }
    $value = get_cfg_var($ini);
    return ($value !== false && $value !== '') ? (string) $value : null;
}

function receiver_store_dir(): string
{
    return receiver_setting('TORVANE_RECEIVER_DIR', 'torvane_receiver.dir')
        ?? __DIR__ . '/received';
}

// PHP turns form field names into array keys: leading spaces are dropped,
// spaces and dots before the first opening bracket become underscores, and
// that bracket becomes an underscore too when no closing one follows it
// (with one, the name would make an array). A part-file path is matched to
// its upload through the same rule.
function receiver_php_key(string $name): string
{
    $name = ltrim($name, ' ');
    $bracket = strpos($name, '[');
    $head = $bracket === false ? $name : substr($name, 0, $bracket);
    $head = strtr($head, ' .', '__');
    if ($bracket === false) {
        return $head;
    }
    $rest = substr($name, $bracket + 1);
    return strpos($rest, ']') === false ? $head . '_' . $rest : $head . '[' . $rest;
}

// The part-file paths of a JSON document (torvane's document setting json),
// in document order; null when the text is not such a document.
function receiver_json_tempnames(string $json): ?array
{
    $document = json_decode($json, true);
    if (!is_array($document) || !isset($document['email']) || !is_array($document['email'])) {
        return null;
    }
    $paths = [];
    $walk = function ($value) use (&$walk, &$paths) {
        if (!is_array($value)) {
            return;
        }
        foreach ($value as $key => $child) {
            if ($key === 'tempname' && is_array($child)) {
                array_push($paths, ...array_map('strval', $child));
            } else {
                $walk($child);
            }
        }
    };
    $walk($document['email']);
    return $paths;
}

// The part-file paths the post's document lists: its json field when it
// has one, else its xml field; null for a json field that is not JSON.
function receiver_post_tempnames(array $post): ?array
{
    if (isset($post['json']) && is_string($post['json'])) {
        return receiver_json_tempnames($post['json']);
    }
    return receiver_tempnames((string) ($post['xml'] ?? ''));
}

// The part-file paths the document lists, in document order. The writer puts
// a path on a line of its own, inside a CDATA section when it holds blanks.
function receiver_tempnames(string $xml): array
{
    preg_match_all('#<tempname>\s*(?:<!\[CDATA\[\s*(.*?)\s*\]\]>|(.*?))\s*</tempname>#s',
        $xml, $matches, PREG_SET_ORDER);
    $paths = [];
    foreach ($matches as $match) {
        $paths[] = ($match[1] ?? '') !== '' ? $match[1] : ($match[2] ?? '');
    }
    return $paths;
}

// A new, empty folder for one post; folders sort in the order posts came.
function receiver_post_dir(string $store): ?string
{
    if (!is_dir($store) && !@mkdir($store, 0700, true) && !is_dir($store)) {
        return null;
    }
    for ($try = 0; $try < 100; $try++) {
        $dir = sprintf('%s/post-%020d', $store, hrtime(true));
        if (@mkdir($dir, 0700) && @mkdir("$dir/files", 0700)) {
            return $dir;
        }
    }
    return null;
}

// A request header by name, or null.
function receiver_header(string $name): ?string
{
    $value = $_SERVER['HTTP_' . strtoupper(str_replace('-', '_', $name))] ?? null;
    return is_string($value) ? $value : null;
}

// A signed post is fresh and carries the signature of its timestamp and
// message digest made with `secret`. Checked from the headers alone, before
// the body is looked at.
function receiver_signature_ok(string $secret, int $window = 300): bool
{
    $timestamp = receiver_header('X-Torvane-Timestamp') ?? '';
    $signature = receiver_header('X-Torvane-Signature') ?? '';
    $digest = receiver_header('Idempotency-Key') ?? '';
    if (!ctype_digit($timestamp) || abs(time() - (int) $timestamp) > $window) {
        return false;
    }
    $expected = 'sha256=' . hash_hmac('sha256', "$timestamp.$digest", $secret);
    return hash_equals($expected, $signature);
}

// What the receiver extras say, for fields.json; sets $problem when they
// contradict each other or the raw message.
function receiver_extras(array $post, array $files, ?string &$problem): array
{
    $key = receiver_header('Idempotency-Key');
    $digest = isset($post['message_sha256']) && is_string($post['message_sha256'])
        ? $post['message_sha256'] : null;
    $raw = isset($files['raw']) && is_array($files['raw']) && !is_array($files['raw']['error'])
        ? $files['raw'] : null;
    $raw_sha256 = null;
    if ($raw !== null) {
        if ($raw['error'] !== UPLOAD_ERR_OK || !is_uploaded_file($raw['tmp_name'])
            || filesize($raw['tmp_name']) !== $raw['size']) {
            $problem ??= 'upload of the raw message incomplete';
        } else {
            $raw_sha256 = hash_file('sha256', $raw['tmp_name']);
        }
    }
    if ($digest !== null && $key !== null && !hash_equals($digest, $key)) {
        $problem ??= 'message_sha256 and Idempotency-Key differ';
    }
    if ($raw_sha256 !== null && ($digest ?? $key) !== null && !hash_equals($digest ?? $key, $raw_sha256)) {
        $problem ??= 'the raw message does not match its SHA-256';
    }
    $subject = null;
    $well_formed = null;
    if (isset($post['json']) && is_string($post['json'])) {
        $document = json_decode($post['json'], true);
        $subject = $document['email']['headers']['subject'][0] ?? null;
    } elseif (function_exists('simplexml_load_string') && isset($post['xml']) && is_string($post['xml'])) {
        $previous = libxml_use_internal_errors(true);
        $document = simplexml_load_string($post['xml']);
        libxml_clear_errors();
        libxml_use_internal_errors($previous);
        $well_formed = $document !== false;
        if ($document !== false && isset($document->headers->subject)) {
            $subject = trim((string) $document->headers->subject);
        }
    }
    return [
        'envelope_from' => isset($post['envelope_from']) ? (string) $post['envelope_from'] : null,
        'envelope_to' => isset($post['envelope_to']) ? (string) $post['envelope_to'] : null,
        'message_sha256' => $digest,
        'cut' => isset($post['cut']) ? (string) $post['cut'] : null,
        'authentication' => isset($post['authentication']) && is_string($post['authentication'])
            ? json_decode($post['authentication'], true) : null,
        'spam' => isset($post['spam']) && is_string($post['spam'])
            ? json_decode($post['spam'], true) : null,
        'idempotency_key' => $key,
        'signed' => receiver_header('X-Torvane-Signature') !== null,
        'raw_sha256' => $raw_sha256,
        'xml_well_formed' => $well_formed,
        'subject' => $subject,
    ];
}

// Records an idempotency key; true when it had been seen before.
function receiver_seen_before(string $store, ?string $key): bool
{
    if ($key === null || !preg_match('/^[0-9a-f]{64}$/', $key)) {
        return false;
    }
    if (!is_dir("$store/seen") && !@mkdir("$store/seen", 0700, true) && !is_dir("$store/seen")) {
        return false;
    }
    return !@mkdir("$store/seen/$key", 0700);
}

// The user name and password; returns null when they are the configured
// ones (or none are configured), else the problem.
function receiver_credentials_problem(array $post): ?string
{
    foreach (['user', 'password'] as $field) {
        if (!isset($post[$field]) || !is_string($post[$field])) {
            return "missing field $field";
        }
    }
    $want_user = receiver_setting('TORVANE_RECEIVER_USER', 'torvane_receiver.user');
    $want_password = receiver_setting('TORVANE_RECEIVER_PASSWORD', 'torvane_receiver.password');
    if ($want_user !== null || $want_password !== null) {
        if (!hash_equals((string) $want_user, $post['user'])
            || !hash_equals((string) $want_password, $post['password'])) {
            return 'wrong user or password';
        }
    }
    return null;
}

// The checks; returns null when the post is complete, else the problem.
function receiver_check(array $post, array $files): ?string
{
    $problem = receiver_credentials_problem($post);
    if ($problem !== null) {
        return $problem;
    }
    $document_field = isset($post['json']) ? 'json' : 'xml';
    if (!isset($post[$document_field]) || !is_string($post[$document_field])) {
        return "missing field $document_field";
    }
    $expected = [];
    $paths = receiver_post_tempnames($post);
    if ($paths === null) {
        return 'the json field is not a message document';
    }
    foreach ($paths as $path) {
        $key = receiver_php_key($path);
        $expected[$key] = true;
        if (!isset($files[$key]) || !is_array($files[$key]) || is_array($files[$key]['error'])) {
            return "no upload for part file $path";
        }
        $upload = $files[$key];
        if ($upload['error'] !== UPLOAD_ERR_OK) {
            return "upload of part file $path incomplete (error {$upload['error']})";
        }
        if (!is_uploaded_file($upload['tmp_name']) || filesize($upload['tmp_name']) !== $upload['size']) {
            return "upload of part file $path incomplete";
        }
    }
    foreach (array_keys($files) as $key) {
        if (!isset($expected[$key]) && $key !== 'raw') {
            return "upload $key is not listed in the document";
        }
    }
    return null;
}

// Stores what arrived; returns null, or the problem when it could not.
function receiver_store(array $post, array $files, ?string $problem): ?string
{
    $dir = receiver_post_dir(receiver_store_dir());
    if ($dir === null) {
        return 'cannot store the message';
    }
    $extras = receiver_extras($post, $files, $problem);
    // Only a post that is accepted marks its key as handled.
    $extras['duplicate'] = $problem === null
        && receiver_seen_before(receiver_store_dir(), $extras['idempotency_key']);
    $record = [
        'field_names' => array_keys($post),
        'user' => $post['user'] ?? null,
        'password_sha256' => isset($post['password']) && is_string($post['password'])
            ? hash('sha256', $post['password']) : null,
        'files' => [],
        'problem' => $problem,
        'extras' => $extras,
    ];
    $ok = isset($post['json'])
        ? file_put_contents("$dir/message.json", (string) $post['json']) !== false
        : file_put_contents("$dir/message.xml", (string) ($post['xml'] ?? '')) !== false;
    // Uploads are recorded under the part-file path they stand for, which
    // PHP's key may have changed.
    $paths = [];
    foreach (receiver_post_tempnames($post) ?? [] as $path) {
        $paths[receiver_php_key($path)] = $path;
    }
    $index = 0;
    foreach ($files as $key => $upload) {
        if (is_array($upload['error'])) {
            continue;  // a field name with brackets: not one of ours
        }
        $stored = $key === 'raw' ? 'files/raw.eml' : sprintf('files/%03d', ++$index);
        $moved = $upload['error'] === UPLOAD_ERR_OK
            && move_uploaded_file($upload['tmp_name'], "$dir/$stored");
        $ok = $ok && ($moved || $problem !== null);
        $record['files'][] = [
            'field' => $paths[$key] ?? (string) $key,
            'name' => $upload['name'],
            'type' => $upload['type'],
            'size' => $upload['size'],
            'error' => $upload['error'],
            'stored' => $moved ? $stored : null,
        ];
    }
    $json = json_encode($record, JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE);
    $ok = $ok && $json !== false && file_put_contents("$dir/fields.json", $json . "\n") !== false;
    return $ok ? ($record['problem'] ?? null) : 'cannot store the message';
}

// Handles one request; returns [HTTP status, reply text].
function receiver_handle(): array
{
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
        return [405, "torvane receiver: POST a message\n"];
    }
    $secret = receiver_setting('TORVANE_RECEIVER_SECRET', 'torvane_receiver.secret');
    if ($secret !== null && !receiver_signature_ok($secret)) {
        return [200, 'bad signature'];
    }
    // torvane --check --connect: user, password and test=1, no message.
    // Answered like a message (empty when the credentials are right), and
    // nothing is stored.
    if (($_POST['test'] ?? null) === '1' && !isset($_POST['xml']) && !isset($_POST['json'])) {
        return [200, receiver_credentials_problem($_POST) ?? ''];
    }
    $problem = receiver_check($_POST, $_FILES);
    $stored = receiver_store($_POST, $_FILES, $problem);
    return [200, $problem ?? $stored ?? ''];
}

if (!defined('TORVANE_RECEIVER_AS_LIBRARY')) {
    [$status, $reply] = receiver_handle();
    http_response_code($status);
    header('Content-Type: text/plain; charset=UTF-8');
    echo $reply;
}
