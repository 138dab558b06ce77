#!/usr/bin/env python3
# Writes a variant of the default policy that also names the host's
# stream-layer functions (stream_open, stream_write), symlink and link, and
# copies/renames out of upload directories: run beside the default policy it
# tells a gap of the policy (the variant refuses) from a gap of the host (the
# variant does not either).  usage: stream_policy.py DEFAULT.yaml OUT.yaml
import sys, yaml
src = yaml.safe_load(open(sys.argv[1]))
sigs = src['signatures']
sigs.append({'name': 'rt_write_mode', 'regex': r'^(?:[waxc][^/\n]*|[^/\n]*\+[^/\n]*)$'})
fn = src['functions']
# Inputs each function must scan, added to what the default policy scans.
need = {'stream_open': ['param0', 'param1'], 'stream_write': ['param0', 'data'],
        'symlink': ['param1'], 'link': ['param1'], 'copy': ['param0', 'param1'],
        'rename': ['param0', 'param1']}
for f in fn:
    if f['name'] in need:
        f['scan'] = f['scan'] + [i for i in need.pop(f['name']) if i not in f['scan']]
fn += [{'name': k, 'scan': v} for k, v in need.items()]
rules = src['rules']
new = [{'id': 9001, 'function': 'stream_open', 'when': ['path_php_in_upload', 'rt_write_mode'], 'info': 'variant: PHP name opened for writing in uploads'},
       {'id': 9002, 'function': 'stream_write', 'when': ['dest_exec_in_upload'], 'unless': ['content_comment_stub', 'content_deny_only'], 'info': 'variant: exec name written in uploads'},
       {'id': 9003, 'function': 'symlink', 'when': ['dest1_exec_in_upload'], 'info': 'variant: symlink to exec name in uploads'},
       {'id': 9004, 'function': 'link', 'when': ['dest1_exec_in_upload'], 'info': 'variant: hard link to exec name in uploads'},
       {'id': 9005, 'function': 'copy', 'when': ['inc_in_upload', 'dest1_php'], 'info': 'variant: copy out of uploads to a PHP name'},
       {'id': 9006, 'function': 'rename', 'when': ['inc_in_upload', 'dest1_php'], 'info': 'variant: rename out of uploads to a PHP name'}]
n = 9100
for r in list(rules):
    if r.get('function') == 'fwrite' and 1200 <= r['id'] < 1300:
        n += 1
        q = dict(r); q['id'] = n; q['function'] = 'stream_write'; new.append(q)
rules += new
yaml.safe_dump(src, open(sys.argv[2], 'w'), sort_keys=False, width=100000)
