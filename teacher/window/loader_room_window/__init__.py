"""The window «Класс»: the teacher's desktop program over loader-room's
playbooks, room file and lesson record."""
