# nginx as the benchmarks' reference server on a Unix socket (sourced, not run).
#
#   source bench/lib/nginx.sh
#   nginx_write_conf "$work" "MAIN DIRECTIVES" "HTTP DIRECTIVES AND server BLOCKS"
#   nginx_launch "$work"                # sets nginx_pid
#   ...
#   nginx_quit                          # in the caller's clean-up
#
# The configuration lives in $work/nginx; nginx runs as root in the
# foreground (the benchmarks' files live in directories only root may read),
# with one worker per core, no access log and its temporary files kept there.
nginx_pid=""

nginx_require() {  # nginx_require BINARY...: the binaries, nginx and root, or exit
  local b
  for b in "$@"; do [[ -x $b ]] || { echo "missing $b (build it first)" >&2; exit 1; }; done
  command -v nginx >/dev/null || { echo "nginx is needed (apt-get install nginx)" >&2; exit 1; }
  [[ $(id -u) -eq 0 ]] || { echo "run as root: the simulated host needs mount namespaces" >&2; exit 1; }
}

nginx_write_conf() {  # nginx_write_conf WORK MAIN HTTP
  local work=$1 main=$2 http=$3
  mkdir -p "$work/nginx/tmp"
  cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
$main
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
$http
}
CONF
}

nginx_launch() {  # nginx_launch WORK
  nginx -e "$1/nginx/error.log" -p "$1/nginx" -c "$1/nginx/nginx.conf" &
  nginx_pid=$!
}

nginx_quit() {
  if [[ -n $nginx_pid ]]; then kill -QUIT "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  nginx_pid=""
}
