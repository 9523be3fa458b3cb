// The start-up floor that bench/run.sh measures `talvo_checks --list`
// against: a C++ program, built like ours, that does nothing.
int main() {
    return 0;
}
