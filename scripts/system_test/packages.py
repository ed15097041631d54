"""The packages a boot installs: the one built from this tree (or given), and the same files under a
higher version, for the upgrade."""

import os
import shutil
import subprocess

from .common import REPO, Fatal, run, say


def deb_version(deb):
    return run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True).stdout.strip()


def rpm_query(rpm, fmt):
    return run(["rpm", "-qp", "--nosignature", "--qf", fmt, rpm], capture_output=True, text=True).stdout


def rpm_version(rpm):
    return rpm_query(rpm, "%{VERSION}-%{RELEASE}")


def built_package(fmt):
    """scripts/package's artifact for this machine in this format."""
    say(f"building the {fmt} package (scripts/package)")
    args = [] if fmt == "deb" else ["--format", fmt]
    built = run([os.path.join(REPO, "scripts/package"), *args], capture_output=True, text=True, check=False)
    if built.returncode != 0:
        print(built.stderr[-3000:])
        raise Fatal(f"scripts/package {' '.join(args)} failed")
    return built.stdout.strip().splitlines()[-1]


def deb_and_upgrade(folder, given=None):
    """The .deb (copied into folder) and beside it the same files as version +systemtest1."""
    deb = os.path.abspath(given) if given else built_package("deb")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(deb, folder)
    version = deb_version(deb)
    unpacked = os.path.join(folder, "upgrade-tree")
    run(["dpkg-deb", "-R", deb, unpacked])
    control = os.path.join(unpacked, "DEBIAN/control")
    text = open(control).read().replace(f"Version: {version}\n", f"Version: {version}+systemtest1\n")
    open(control, "w").write(text)
    upgrade = os.path.join(folder, os.path.basename(deb).replace(version, version + "+systemtest1"))
    run(["dpkg-deb", "--root-owner-group", "-b", unpacked, upgrade], stdout=subprocess.DEVNULL)
    shutil.rmtree(unpacked)
    say(f"package {deb}, upgrade {os.path.basename(upgrade)}")
    return os.path.join(folder, os.path.basename(deb)), upgrade


# The spec of an rpm that holds another one's files, scriptlets and file attributes under a higher
# release. The build adds nothing: no dependencies found, no stripping, no debug package.
UPGRADE_SPEC = """%define __os_install_post %{{nil}}
%define debug_package %{{nil}}
%define _build_id_links none
Name: {name}
Version: {version}
Release: {release}
Summary: {summary}
License: {license}
AutoReqProv: no
{requires}
%description
{description}
%install
cp -a {tree}/. %{{buildroot}}/
{scripts}
%files
{files}
"""
RPMFILE_CONFIG, RPMFILE_NOREPLACE, RPMFILE_GHOST = 1, 16, 64
SCRIPTLETS = (("pre", "PREIN"), ("post", "POSTIN"), ("preun", "PREUN"), ("postun", "POSTUN"),
              ("posttrans", "POSTTRANS"))


def rpm_upgrade_spec(rpm, tree, release):
    """The spec of rpm's files (unpacked in tree) under release."""
    def tag(name):
        value = rpm_query(rpm, f"%{{{name}}}")
        return "" if value == "(none)" else value

    scripts = []
    for section, name in SCRIPTLETS:
        body = tag(name)
        if body:
            program = tag(name + "PROG") or "/bin/sh"
            scripts.append(f"%{section} -p {program}\n{body}\n" if program != "/bin/sh" else f"%{section}\n{body}\n")
    files = []
    listing = rpm_query(rpm, "[%{FILEMODES:octal}\t%{FILEUSERNAME}\t%{FILEGROUPNAME}\t%{FILEFLAGS}\t%{FILENAMES}\n]")
    for line in listing.splitlines():
        mode, user, group, flags, path = line.split("\t")
        attrs = f"%attr({int(mode, 8) & 0o7777:04o},{user},{group})"
        if int(mode, 8) & 0o170000 == 0o040000:
            attrs += " %dir"
        if int(flags) & RPMFILE_GHOST:
            attrs += " %ghost"
        if int(flags) & RPMFILE_CONFIG:
            attrs += " %config(noreplace)" if int(flags) & RPMFILE_NOREPLACE else " %config"
        files.append(f"{attrs} {path}")
    requires = "\n".join(f"Requires: {r}" for r in rpm_query(rpm, "[%{REQUIRENEVRS}\n]").splitlines()
                         if not r.startswith(("rpmlib(", "config(")))
    return UPGRADE_SPEC.format(name=tag("NAME"), version=tag("VERSION"), release=release,
                               summary=tag("SUMMARY"), license=tag("LICENSE"), description=tag("DESCRIPTION"),
                               requires=requires, tree=tree, scripts="\n".join(scripts), files="\n".join(files))


def rpm_and_upgrade(folder, given):
    """The .rpm (copied into folder) and beside it the same files and scriptlets under a higher release."""
    os.makedirs(folder, exist_ok=True)
    shutil.copy(given, folder)
    rpm = os.path.join(folder, os.path.basename(given))
    top = os.path.join(folder, "rpmbuild")
    tree = os.path.join(top, "tree")
    os.makedirs(tree)
    cpio = subprocess.Popen(["rpm2cpio", rpm], stdout=subprocess.PIPE)
    run(["cpio", "-idm", "--quiet"], stdin=cpio.stdout, cwd=tree)
    cpio.wait()
    release = rpm_query(rpm, "%{RELEASE}") + ".systemtest1"
    spec = os.path.join(top, "upgrade.spec")
    with open(spec, "w") as f:
        f.write(rpm_upgrade_spec(rpm, tree, release))
    built = run(["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}", "--define", f"_rpmdir {folder}",
                 "--define", "_build_name_fmt %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm",
                 "--target", rpm_query(rpm, "%{ARCH}"), spec], capture_output=True, text=True, check=False)
    if built.returncode != 0:
        raise Fatal(f"the upgrade rpm did not build: {built.stderr[-2000:]}")
    upgrade = os.path.join(folder, f"{rpm_query(rpm, '%{NAME}-%{VERSION}')}-{release}.{rpm_query(rpm, '%{ARCH}')}.rpm")
    shutil.rmtree(top)
    say(f"package {given}, upgrade {os.path.basename(upgrade)}")
    return rpm, upgrade


def make_certificate(certs_dir, name):
    """A certificate the development server hands out, in its folder below certs_dir."""
    folder = os.path.join(certs_dir, name)
    os.makedirs(folder)
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", f"/CN={name}.system-test.example", "-days", "2", "-keyout", f"{folder}/privkey.pem",
         "-out", f"{folder}/fullchain.pem"], capture_output=True)
