"""nginx from Debian's package, with a configuration generated per start."""

import os
import shutil

NAME = "nginx"
DESCRIBE = (
    "nginx (Debian's package), generated config, `daemon off; worker_processes 1;`, "
    "`sendfile on; tcp_nopush on; etag on; access_log off;`, `keepalive_requests 1000000` "
    "(the default 1000 would make it alone reconnect during a row), "
    "`open_file_cache max=200000 inactive=60s` (as static-file deployments set it); "
    "for the gzip rows `gzip on; gzip_comp_level {gzip_level};`"
)
GZIP_VARIANT = True
PRECOMPRESSED = False

CONF = """\
daemon off;
master_process on;
worker_processes {workers};
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    etag on;
    keepalive_requests 1000000;
    open_file_cache max=200000 inactive=60s;
    open_file_cache_valid 60s;
    open_file_cache_errors on;
    client_body_temp_path {tmp}/nginx-body;
    proxy_temp_path {tmp}/nginx-proxy;
    fastcgi_temp_path {tmp}/nginx-fastcgi;
    uwsgi_temp_path {tmp}/nginx-uwsgi;
    scgi_temp_path {tmp}/nginx-scgi;
{gzip}
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""

GZIP = """\
    gzip on;
    gzip_comp_level {level};
    gzip_types text/css application/javascript text/javascript;
"""


def argv(variant, root, port, tmp, *, gzip_level, quorva_python, workers="1"):
    """Writes this start's configuration into tmp; the master runs as root,
    its worker does not, so root must be world-readable.  `workers`: its
    worker_processes (a number or "auto")."""
    conf = os.path.join(tmp, f"nginx-{variant}.conf")
    gzip = GZIP.format(level=gzip_level) if variant == "gzip" else ""
    with open(conf, "w") as f:
        f.write(CONF.format(tmp=tmp, port=port, root=root, gzip=gzip, workers=workers))
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    return [nginx, "-p", tmp, "-e", os.path.join(tmp, "nginx-error.log"), "-c", conf]
