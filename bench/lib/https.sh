# Sourced by the benchmark scripts: a throwaway CA with a certificate for
# 127.0.0.1, and the HTTPS payload server on a free port.
#
#   bench_tls_files DIR            writes DIR/ca.pem, DIR/server.pem, DIR/server.key
#   bench_start_server BIN DIR ARG...
#                                  starts BIN (bench_https_server) with ARG...;
#                                  sets server_pid and url (https://127.0.0.1:PORT/payload)

bench_tls_files() {
  local d=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=Bench CA" -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' > "$d/ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
    -CAcreateserial -days 1 -extfile "$d/ext" -out "$d/server.pem" 2>/dev/null
}

bench_start_server() {
  local bin=$1 d=$2
  shift 2
  rm -f "$d/port"
  "$bin" "$d/server.pem" "$d/server.key" "$d/port" "$@" &
  server_pid=$!
  for _ in $(seq 100); do [[ -s $d/port ]] && break; sleep 0.05; done
  [[ -s $d/port ]] || { echo "the HTTPS server did not start" >&2; return 1; }
  url="https://127.0.0.1:$(cat "$d/port")/payload"
}
