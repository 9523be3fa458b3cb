"""The installed talvo_target package as a repository: its include and lib
directories, with BUILD targets over them."""

def _talvo_install_impl(ctx):
    prefix = ctx.os.environ.get("TALVO_PREFIX", "")
    if not prefix:
        fail("TALVO_PREFIX is not set: pass --repo_env=TALVO_PREFIX=<cmake --install prefix>")
    for directory in ["include", "lib"]:
        ctx.symlink(prefix + "/" + directory, directory)
    ctx.symlink(ctx.attr.build_file, "BUILD.bazel")

talvo_install = repository_rule(
    implementation = _talvo_install_impl,
    attrs = {"build_file": attr.label(default = "//:talvo.BUILD")},
    environ = ["TALVO_PREFIX"],
    local = True,
)
