const root = document.getElementById("root");
const title = document.createElement("h1");
title.textContent = "Quillmesh";
const line = document.createElement("p");
line.textContent = "The Quillmesh tray is running.";
root.append(title, line);
